// Deterministic benchmark trees: empty files with seeded random modification times.
//
//   snapwalk_gentree PRESET DIR [SEED]
//
// Presets:
//   small    about 2,000 entries, a bit of everything
//   photos   about 300,000 entries shaped like a photo library: year/month/event folders,
//            upper- and lower-case extensions, sidecar files, hidden thumbnail folders, a
//            few links, names with spaces and names that are not UTF-8
//   source   about 1,500,000 entries shaped like a source tree, about 5 % images
//   repos    about 1,400,000 entries shaped like a folder of cloned repositories: about
//            200,000 small directories (about 7 entries each, 2 in 5 with
//            subdirectories, most 8 to 12 deep, none deeper than 20), about 6 % images,
//            and a hidden .git in every repository
//   deep     a chain of 2,000 one-character directories with a file at every level

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Every random choice draws from the one `rng`, so the order of calls is part of the result: an
// added, removed or reordered draw changes everything generated after it.
struct Generator {
  std::mt19937_64 rng;
  // Counts successful creations, not distinct names: a path made twice counts twice. The presets
  // stop by this number.
  std::uint64_t entries = 0;
  std::uint64_t images = 0;

  explicit Generator(std::uint64_t seed) : rng(seed) {}

  // Gives 0 to n - 1; `n` must not be 0.
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // An existing directory is accepted, so a run can go into a tree that is already there, and it
  // still counts as an entry. Other failures end the program with the tree half built.
  void dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ++entries;
  }

  // `image` only feeds the count and is not checked against the extension in `path`. An existing
  // file is emptied and gets a new time.
  void file(const std::string& path, bool image) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    // Times spread over twenty years, with random nanoseconds.
    struct timespec times[2];
    // UTIME_OMIT leaves the access time alone, and `tv_sec` is then ignored.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Seconds run from 1,100,000,000 to 1,729,999,999, late 2004 to late 2024. Seconds and
    // nanoseconds are drawn in separate statements, which fixes their order.
    times[1].tv_sec = static_cast<time_t>(1'100'000'000 + below(630'000'000));
    times[1].tv_nsec = static_cast<long>(below(1'000'000'000));
    futimens(fd, times);
    close(fd);
    ++entries;
    if (image) ++images;
  }

  // A failed link, such as one left by an earlier run, is skipped without a message and not
  // counted.
  void link(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) == 0) ++entries;
  }
};

// The draws from these tables use literal bounds (7, 7 and 4), which have to change with the
// number of elements.
const char* const kImageLower[] = {"jpg", "jpeg", "png", "heic", "gif", "webp", "tiff"};
const char* const kImageUpper[] = {"JPG", "JPEG", "PNG", "HEIC", "DNG", "CR2", "MOV"};
const char* const kSidecars[] = {"xmp", "aae", "json", "txt"};

// The target is tested before each year and month, never inside one, so the last month is finished
// and the total overshoots. A month averages nearly 800 entries, so a target of 2,000 is usually
// passed in the third month.
void photos(Generator& g, const std::string& root, int target_entries) {
  g.dir(root);
  int year = 2004;
  while (g.entries < static_cast<std::uint64_t>(target_entries)) {
    const std::string ydir = root + "/" + std::to_string(year);
    g.dir(ydir);
    for (int month = 1; month <= 12 && g.entries < static_cast<std::uint64_t>(target_entries);
         ++month) {
      char mname[8];
      std::snprintf(mname, sizeof mname, "%02d", month);
      const std::string mdir = ydir + "/" + mname;
      g.dir(mdir);
      const int events = 2 + static_cast<int>(g.below(4));
      for (int e = 0; e < events; ++e) {
        std::string ename = "event " + std::to_string(e);
        if (g.chance(0.05)) ename += " caf\xC3\xA9";
        if (g.chance(0.01)) ename += "-\xFF\xFE";  // not UTF-8
        const std::string edir = mdir + "/" + ename;
        g.dir(edir);
        const int shots = 60 + static_cast<int>(g.below(200));
        const bool thumbs = g.chance(0.3);
        if (thumbs) g.dir(edir + "/.thumbnails");
        for (int s = 0; s < shots; ++s) {
          char base[32];
          // Numbers may repeat among the 60 to 259 shots of an event; a repeated full name
          // rewrites the same file.
          std::snprintf(base, sizeof base, "IMG_%04d", static_cast<int>(g.below(10000)));
          const bool upper = g.chance(0.35);
          const char* ext = upper ? kImageUpper[g.below(7)] : kImageLower[g.below(7)];
          std::string name = std::string(base) + (g.chance(0.02) ? " (1)" : "") + "." + ext;
          // Only the lower-case extensions count as images: IMG_0042.jpg does, IMG_0042.JPG does
          // not.
          g.file(edir + "/" + name, !upper);
          if (g.chance(0.25)) {
            g.file(edir + "/" + base + "." + kSidecars[g.below(4)], false);
          }
          // Thumbnails end in .jpg but stay out of the image count, as they sit in a hidden
          // folder. Without that folder the second draw is not made.
          if (thumbs && g.chance(0.5)) g.file(edir + "/.thumbnails/" + base + ".jpg", false);
        }
        // The target is relative to the event folder and dangles unless that number and extension
        // were drawn there.
        if (g.chance(0.02)) g.link(std::string("IMG_0001.jpg"), edir + "/cover.jpg");
        if (g.chance(0.01)) g.file(edir + "/.DS_Store", false);
      }
    }
    ++year;
  }
}

// Goes depth first with an explicit stack and tests the target once per directory. One directory
// adds at most 49 entries (44 files, .git, 4 subdirectories), so the total ends at most 48 above
// the target; directories still on the stack stay empty.
void source(Generator& g, const std::string& root, int target_entries) {
  static const char* const kCode[] = {"c",   "h",    "cpp", "py", "rs",   "go",  "md",
                                      "txt", "json", "o",   "js", "html", "css", "toml"};
  static const char* const kImg[] = {"png", "svg", "jpg", "gif"};
  g.dir(root);
  std::vector<std::pair<std::string, int>> stack = {{root, 0}};
  int serial = 0;
  while (g.entries < static_cast<std::uint64_t>(target_entries)) {
    // One pass from the root averages about 160,000 entries, so a large target starts at the root
    // again several times. `serial` keeps rising, which keeps the new names distinct.
    if (stack.empty()) stack.push_back({root, 0});
    // A copy, because the pop destroys the element and later pushes may move the stack.
    auto [dir, depth] = stack.back();
    stack.pop_back();
    const int files = 5 + static_cast<int>(g.below(40));
    for (int f = 0; f < files; ++f) {
      const bool image = g.chance(0.05);
      const std::string name =
          "f" + std::to_string(serial++) + "." + (image ? kImg[g.below(4)] : kCode[g.below(14)]);
      g.file(dir + "/" + name, image);
    }
    if (g.chance(0.05)) g.dir(dir + "/.git");
    // Depth 9 is the last level, which makes each pass finite.
    const int subdirs = depth < 9 ? 1 + static_cast<int>(g.below(4)) : 0;
    for (int s = 0; s < subdirs; ++s) {
      const std::string sub = dir + "/d" + std::to_string(serial++);
      g.dir(sub);
      stack.push_back({sub, depth + 1});
    }
  }
}

// One directory of a repository at `depth` and what lies below it: a few files, and
// subdirectories more often near the top.
void repository_dir(Generator& g, const std::string& dir, int depth, int& serial) {
  static const char* const kCode[] = {"c",    "h",  "cc", "py",  "rs",   "go",  "md", "txt",
                                      "json", "js", "ts", "yml", "html", "css", "sh", "toml"};
  static const char* const kImg[] = {"png", "svg", "jpg", "gif"};
  g.dir(dir);
  const int files = 1 + static_cast<int>(g.below(11));
  for (int f = 0; f < files; ++f) {
    const bool image = g.chance(0.064);
    const std::string name =
        "f" + std::to_string(serial++) + "." + (image ? kImg[g.below(4)] : kCode[g.below(16)]);
    g.file(dir + "/" + name, image);
  }
  const double branch = depth < 8 ? 0.62 : depth < 12 ? 0.36 : depth < 20 ? 0.12 : 0.0;
  if (!g.chance(branch)) return;
  const int subdirs = 1 + static_cast<int>(g.below(4));
  for (int s = 0; s < subdirs; ++s) {
    repository_dir(g, dir + "/d" + std::to_string(serial++), depth + 1, serial);
  }
}

void repositories(Generator& g, const std::string& root, int target_entries) {
  g.dir(root);
  int serial = 0;
  for (int r = 0; g.entries < static_cast<std::uint64_t>(target_entries); ++r) {
    const std::string repo = root + "/repo" + std::to_string(r);
    repository_dir(g, repo, 1, serial);
    // What git keeps, hidden: a walk without -a never goes in.
    g.dir(repo + "/.git");
    g.dir(repo + "/.git/objects");
    for (int o = 0; o < 20; ++o) g.file(repo + "/.git/objects/o" + std::to_string(o), false);
  }
}

// Steps down with chdir and uses short relative names: 2,000 levels of "/d" are 4,000 bytes
// already, close to Linux's 4,096-byte path limit. The process ends up at the bottom of the chain.
void deep(Generator& g, const std::string& root) {
  g.dir(root);
  if (chdir(root.c_str()) != 0) std::exit(1);
  for (int level = 0; level < 2000; ++level) {
    // Odd levels get the image, so the preset makes 1,000 images among 4,001 entries.
    g.file(level % 2 ? "a.jpg" : "b.txt", level % 2 != 0);
    g.dir("d");
    if (chdir("d") != 0) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s small|photos|source|repos|deep DIR [SEED]\n", argv[0]);
    return 2;
  }
  const std::string preset = argv[1];
  const std::string dir = argv[2];
  Generator g(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261220);
  if (preset == "small") {
    photos(g, dir, 2000);
  } else if (preset == "photos") {
    photos(g, dir, 300'000);
  } else if (preset == "source") {
    source(g, dir, 1'500'000);
  } else if (preset == "repos") {
    repositories(g, dir, 1'400'000);
  } else if (preset == "deep") {
    deep(g, dir);
  } else {
    std::fprintf(stderr, "unknown preset %s\n", preset.c_str());
    return 2;
  }
  std::printf("%s: %llu entries, %llu images in the default set\n", dir.c_str(),
              static_cast<unsigned long long>(g.entries),
              static_cast<unsigned long long>(g.images));
  return 0;
}
