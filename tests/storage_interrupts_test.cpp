// Which CPUs take a block device's interrupts (from a fake tree of sysfs and procfs files),
// when threads keep off them, and that the ring's threads do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "stat_ring.hpp"
#include "storage_interrupts.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

cpu_set_t cpus(std::initializer_list<std::size_t> list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const std::size_t cpu : list) CPU_SET(cpu, &set);
  return set;
}

std::string text_of(const cpu_set_t& set) {
  std::string text;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) text += std::to_string(cpu) + " ";
  }
  return text;
}

std::string text_of(const std::optional<cpu_set_t>& set) {
  return set ? text_of(*set) : "none";
}

cpu_set_t range(std::size_t first, std::size_t last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  return set;
}

TEST(StorageInterrupts, KeepsOffAFewInterruptCpusAndNeverOffMost) {
  struct Case {
    const char* what;
    cpu_set_t allowed;
    cpu_set_t interrupts;
    std::string kept;
  };
  const Case cases[] = {
      {"one of fifteen", range(0, 14), cpus({14}), text_of(range(0, 13))},
      {"three of fifteen", range(0, 14), cpus({0, 7, 14}),
       text_of(cpus({1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13}))},
      {"one of four", range(0, 3), cpus({2}), text_of(cpus({0, 1, 3}))},
      {"four of fifteen", range(0, 14), cpus({1, 2, 3, 4}), "none"},
      {"one of three", range(0, 2), cpus({0}), "none"},
      {"the only one", cpus({5}), cpus({5}), "none"},
      {"every CPU (a queue each)", range(0, 7), range(0, 7), "none"},
      {"none known", range(0, 14), cpus({}), "none"},
      {"only CPUs the thread may not use", range(0, 3), cpus({8, 9}), "none"},
      {"some outside, one inside", range(0, 7), cpus({3, 9, 10}),
       text_of(cpus({0, 1, 2, 4, 5, 6, 7}))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(cpus_away_from(c.allowed, c.interrupts)), c.kept) << c.what;
  }
}

TEST(StorageInterrupts, ABusyThreadIsOnACpuForMostOfTheTime) {
  BusyThread busy;
  int due = 0;
  for (unsigned i = 0; i < 3 * BusyThread::kOpensPerLook; ++i) due += busy.due() ? 1 : 0;
  EXPECT_EQ(due, 3);
  struct Case {
    const char* what;
    std::uint64_t cpu_ns;
    std::uint64_t wall_ns;
    bool busy;
  };
  // Times since the start; each case against the one before.
  const Case cases[] = {
      {"the first look tells nothing", 1'000, 1'000, false},
      {"on a CPU all the time", 11'000, 11'000, true},
      {"9 of 10", 20'000, 21'000, true},
      {"8 of 10: not more than the share", 28'000, 31'000, false},
      {"half", 33'000, 41'000, false},
      {"no time gone", 33'000, 41'000, false},
      {"busy again", 43'000, 51'000, true},
      {"a clock that went back", 44'000, 50'000, false},
      {"and on", 60'000, 60'000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(busy.busy({c.cpu_ns, c.wall_ns}), c.busy) << c.what;
  // The calling thread's own times go forward.
  const BusyThread::Times first = BusyThread::now();
  const BusyThread::Times second = BusyThread::now();
  EXPECT_GE(second.cpu_ns, first.cpu_ns);
  EXPECT_GE(second.wall_ns, first.wall_ns);
}

// A fake /sys and /proc below a temporary directory.
class FakeSystem {
 public:
  SystemRoots roots() const { return {dir_ / "sys", dir_ / "proc"}; }

  void file(const std::string& path, const std::string& text) {
    make_parents(path);
    test::write_file(dir_ / path, text);
  }
  void link(const std::string& path, const std::string& target) {
    make_parents(path);
    ASSERT_EQ(symlink(target.c_str(), (dir_ / path).c_str()), 0) << path;
  }
  void folder(const std::string& path) { make_parents(path + "/x"); }
  // An interrupt routed to `route`, which has fired where `counts` says ("" for no count
  // file), its route in effective_affinity_list, else (`effective` false) smp_affinity_list.
  void interrupt(unsigned irq, const std::string& counts, const std::string& route,
                 bool effective = true) {
    const std::string n = std::to_string(irq);
    if (!counts.empty()) file("sys/kernel/irq/" + n + "/per_cpu_count", counts);
    file("proc/irq/" + n + (effective ? "/effective_affinity_list" : "/smp_affinity_list"), route);
  }

 private:
  void make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((dir_ / path.substr(0, slash)).c_str(), 0755);
    }
  }
  test::TempDir dir_;
};

TEST(StorageInterrupts, InterruptCpusOfADeviceItsDiskAndItsMembers) {
  FakeSystem sys;
  const std::string pci = "sys/devices/pci0000:00/0000:00:02.0";
  // A virtio disk and its partition; the function's two message-signalled interrupts, of
  // which only the queue's has fired.
  sys.file(pci + "/msi_irqs/35", "msi\n");
  sys.file(pci + "/msi_irqs/36", "msi\n");
  sys.file(pci + "/virtio1/block/vda/vda1/partition", "1\n");
  sys.link(pci + "/virtio1/block/vda/device", "../../../virtio1");
  sys.interrupt(35, "0,0,0,0\n", "0\n");
  sys.interrupt(36, "0,0,7,3\n", "3\n");
  sys.link("sys/dev/block/254:0", "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
  sys.link("sys/dev/block/254:1", "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda/vda1");
  // A mapped device over the partition, and a RAID over it and a disk on an old controller
  // with a line of its own, whose count is not there to read and whose route is the
  // configured one.
  sys.link("sys/devices/virtual/block/dm-0/slaves/vda1",
           "../../../../pci0000:00/0000:00:02.0/virtio1/block/vda/vda1");
  sys.link("sys/dev/block/253:0", "../../devices/virtual/block/dm-0");
  sys.file("sys/devices/platform/ide/irq", "14\n");
  sys.link("sys/devices/platform/ide/block/hda/device", "../..");
  sys.link("sys/dev/block/3:0", "../../devices/platform/ide/block/hda");
  sys.interrupt(14, "", "1-2\n", false);
  sys.link("sys/devices/virtual/block/md0/slaves/dm-0", "../../dm-0");
  sys.link("sys/devices/virtual/block/md0/slaves/hda", "../../../../platform/ide/block/hda");
  sys.link("sys/dev/block/9:0", "../../devices/virtual/block/md0");
  // A disk whose one interrupt has fired but whose route cannot be read.
  sys.file("sys/devices/pci0000:00/0000:00:06.0/msi_irqs/60", "msi\n");
  sys.link("sys/devices/pci0000:00/0000:00:06.0/block/sdb/device", "../..");
  sys.link("sys/dev/block/8:16", "../../devices/pci0000:00/0000:00:06.0/block/sdb");
  sys.file("sys/kernel/irq/60/per_cpu_count", "0,4\n");
  // A loop device: no hardware, so no interrupts.
  sys.folder("sys/devices/virtual/block/loop0");
  sys.link("sys/dev/block/7:0", "../../devices/virtual/block/loop0");

  struct Case {
    const char* what;
    dev_t device;
    std::string cpus;
  };
  const Case cases[] = {
      {"the disk", makedev(254, 0), "3 "},
      {"its partition", makedev(254, 1), "3 "},
      {"a mapping of the partition", makedev(253, 0), "3 "},
      {"a RAID of the mapping and an old disk", makedev(9, 0), "1 2 3 "},
      {"an interrupt whose route cannot be read", makedev(8, 16), ""},
      {"a loop device", makedev(7, 0), ""},
      {"no such device", makedev(0, 42), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(storage_interrupt_cpus(c.device, sys.roots())), c.cpus) << c.what;
  }
}

// The CPUs the calling thread may run on.
cpu_set_t own_cpus() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// The CPUs each thread of the rings the thread `tid` set up may run on: their poll threads
// (named after their maker) and the io_uring workers of `tid` and of those (named after
// the thread they work for).
std::vector<cpu_set_t> ring_thread_cpus(pid_t tid) {
  const std::vector<std::string> tasks = test::listing_order("/proc/self/task");
  std::vector<std::string> makers = {std::to_string(tid)};
  std::vector<std::string> ring_threads;
  for (const std::string& task : tasks) {
    if (test::read_file("/proc/self/task/" + task + "/comm") == "iou-sqp-" + makers[0] + "\n") {
      makers.push_back(task);
      ring_threads.push_back(task);
    }
  }
  for (const std::string& task : tasks) {
    const std::string comm = test::read_file("/proc/self/task/" + task + "/comm");
    if (std::any_of(makers.begin(), makers.end(),
                    [&](const std::string& maker) { return comm == "iou-wrk-" + maker + "\n"; })) {
      ring_threads.push_back(task);
    }
  }
  std::vector<cpu_set_t> found;
  for (const std::string& task : ring_threads) {
    const std::string status = test::read_file("/proc/self/task/" + task + "/status");
    const std::size_t at = status.find("Cpus_allowed_list:");
    if (at == std::string::npos) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string list = status.substr(at + 18, status.find('\n', at) - at - 18);
    for (std::size_t from = list.find_first_not_of(" \t"); from < list.size();) {
      const std::size_t comma = std::min(list.find(',', from), list.size());
      const std::string item = list.substr(from, comma - from);
      const std::size_t dash = item.find('-');
      const std::size_t first = std::stoul(item.substr(0, dash));
      const std::size_t last =
          dash == std::string::npos ? first : std::stoul(item.substr(dash + 1));
      for (std::size_t cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
      from = comma + 1;
    }
    found.push_back(set);
  }
  return found;
}

// A temporary directory whose storage's interrupts (in a fake system) go to the last CPU
// the calling thread may run on; skipped without io_uring or with fewer CPUs than keeping
// one off takes.
class InterruptsOnTheLastCpu : public testing::Test {
 protected:
  void SetUp() override {
    if (!SNAPWALK_HAVE_URING) GTEST_SKIP() << "this build has no io_uring (SNAPWALK_URING=OFF)";
    if (!test::io_uring_allowed()) GTEST_SKIP() << "io_uring is refused here";
    allowed = own_cpus();
    if (CPU_COUNT(&allowed) < kAvoidedShare) GTEST_SKIP() << "fewer than 4 CPUs to run on";
    last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &allowed)) --last;
    kept_off_last = allowed;
    CPU_CLR(last, &kept_off_last);
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    sys.file("sys/devices/pci0000:00/0000:00:04.0/msi_irqs/50", "msi\n");
    sys.link("sys/devices/pci0000:00/0000:00:04.0/block/sda/device", "../..");
    sys.link("sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                 std::to_string(minor(st.st_dev)),
             "../../devices/pci0000:00/0000:00:04.0/block/sda");
    sys.interrupt(50, "9\n", std::to_string(last) + "\n");
  }

  test::TempDir dir;
  FakeSystem sys;
  cpu_set_t allowed{};
  cpu_set_t kept_off_last{};
  std::size_t last = 0;
};

TEST_F(InterruptsOnTheLastCpu, TheRingsThreadsKeepOffThem) {
  test::make_tree(dir.path(), {"a/", "b/", "c/", "d/"});
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Look-ups, each in a worker, from a ring told the storage or not, with and without a
  // poll thread; each on a thread of its own, whose workers are its own. Whether any
  // worker (or the poll thread) may run on `last`; none where no worker was there to tell.
  const auto ring_on_last = [&](bool told, bool poll_thread) {
    std::optional<bool> on_last;
    std::thread([&] {
      StatRing ring;
      if (told) ring.reads_storage_of(fd, sys.roots());
      StatRing::Share share(ring, StatRing::Party::kReadAhead);
      if (!ring.open(poll_thread) || !share.takes_look_ups()) return;
      const char* names[] = {"a/absent", "b/absent", "c/absent", "d/absent"};
      for (std::uint64_t tag = 0; tag < 4; ++tag)
        ASSERT_TRUE(share.queue_look_up(fd, names[tag], tag));
      share.submit();
      for (int answers = 0; answers < 4; ++answers) ASSERT_TRUE(share.next_answer(true));
      // The program's own thread runs where it did, and is told where the ring's run.
      const cpu_set_t own = own_cpus();
      EXPECT_TRUE(CPU_EQUAL(&allowed, &own));
      const std::optional<cpu_set_t> kept = ring.threads_kept_to();
      EXPECT_EQ(kept.has_value(), told);
      if (kept) {
        EXPECT_TRUE(CPU_EQUAL(&kept_off_last, &*kept));
      }
      const std::vector<cpu_set_t> threads = ring_thread_cpus(gettid());
      if (threads.empty()) return;
      on_last = false;
      for (const cpu_set_t& set : threads) on_last = *on_last || CPU_ISSET(last, &set);
    }).join();
    return on_last;
  };
  for (const bool poll_thread : {false, true}) {
    SCOPED_TRACE(poll_thread ? "a poll thread" : "no poll thread");
    const std::optional<bool> told = ring_on_last(true, poll_thread);
    const std::optional<bool> untold = ring_on_last(false, poll_thread);
    if (!told || !untold) GTEST_SKIP() << "no look-up through io_uring here, or no worker seen";
    EXPECT_FALSE(*told);
    EXPECT_TRUE(*untold);
  }
  close(fd);
}

TEST_F(InterruptsOnTheLastCpu, TheWalksThreadKeepsOffThemWhileBusyReadingAheadAndNotAfter) {
  // About 1,000 small directories, walked warm with read-ahead from the first: the walk's
  // thread is busy (on a CPU nearly all the time) until read-ahead ends.
  std::vector<std::string> tree;
  for (int top = 0; top < 40; ++top) {
    const std::string t = "t" + std::to_string(top) + "/";
    tree.push_back(t);
    for (int sub = 0; sub < 25; ++sub) {
      tree.push_back(t + std::to_string(sub) + "/");
      tree.push_back(t + std::to_string(sub) + "/a.jpg");
    }
  }
  test::make_tree(dir.path(), tree);
  // The walk on a thread of its own, whose CPUs another thread watches: the sets seen.
  const auto walk = [&] {
    std::vector<std::string> seen;
    std::atomic<pid_t> walker{0};
    std::atomic<bool> done{false};
    std::size_t found = 0;
    std::thread watcher([&] {
      while (walker == 0) std::this_thread::yield();
      while (!done) {
        cpu_set_t set;
        if (sched_getaffinity(walker, sizeof set, &set) == 0) {
          const std::string text = text_of(set);
          if (seen.empty() || seen.back() != text) seen.push_back(text);
        }
        std::this_thread::yield();
      }
    });
    std::thread([&] {
      walker = gettid();
      ResultList list;
      const ExtensionSet extensions(kDefaultExtensions);
      Collector collector(list, extensions,
                          {.need_mtime = false,
                           .read_ahead = ReadAheadMode::kAlways,
                           .warning_fd = -1,
                           .system = sys.roots()});
      collector.register_target(dir.path());
      found = list.size();
      const cpu_set_t after = own_cpus();
      EXPECT_TRUE(CPU_EQUAL(&allowed, &after));
    }).join();
    done = true;
    watcher.join();
    EXPECT_EQ(found, 1000u);
    return seen;
  };
  // Busy is a matter of the machine's load: a few tries for the thread to be seen kept off.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::vector<std::string> seen = walk();
    for (const std::string& set : seen) {
      EXPECT_TRUE(set == text_of(allowed) || set == text_of(kept_off_last)) << set;
    }
    if (std::find(seen.begin(), seen.end(), text_of(kept_off_last)) != seen.end()) return;
  }
  ADD_FAILURE() << "the walk's thread was never seen kept off the interrupts' CPU";
}

}  // namespace
}  // namespace snapwalk
