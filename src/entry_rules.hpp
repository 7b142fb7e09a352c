// Entry rules: the extension set, the name rules (extension, hidden) and what a listing's
// entry type lets the walk decide without a status query. Pure functions; no system call.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "text.hpp"

namespace snapwalk {

/// The accepted file-name extensions: exact byte strings, case-sensitive; the empty text is
/// a legal member.
class ExtensionSet {
 public:
  /// The set of `values` (any range of texts); repeated values count once.
  template <class Range>
  explicit ExtensionSet(const Range& values) {
    for (const auto& value : values) members_.emplace(value);
  }

  bool contains(std::string_view extension) const {
    return members_.find(extension) != members_.end();
  }
  std::size_t size() const { return members_.size(); }

 private:
  std::unordered_set<std::string, StringHash, std::equal_to<>> members_;
};

/// The extension of a final name: the bytes after its last ".", provided that "." is not
/// the first byte and the name is not "..".
std::optional<std::string_view> name_extension(std::string_view name);

/// What the name-based rules say about a file's final name.
enum class ExtensionVerdict { kNone, kNotUtf8, kNotInSet, kInSet };

/// What the extension rule says of a final name, and the extension it found.
struct NameVerdict {
  ExtensionVerdict verdict;
  std::string_view extension;  // empty for kNone
};

/// The extension rule for one final name against the set.
NameVerdict classify_name(std::string_view name, const ExtensionSet& set);

/// Whether a regular file's verdict makes anything of it: it is listed (kInSet) or warned
/// about (kNotUtf8); any other file is passed over without a query.
inline bool name_matters(ExtensionVerdict verdict) {
  return verdict == ExtensionVerdict::kInSet || verdict == ExtensionVerdict::kNotUtf8;
}

/// An entry is hidden when its name starts with ".".
inline bool is_hidden(std::string_view name) {
  return !name.empty() && name[0] == '.';
}

/// What the type a directory listing gives an entry (its d_type) means for the walk, where
/// that type can be trusted. The rules below sit on the walk's per-entry path, so they are
/// inline.
enum class TypeRule {
  kSkip,      // a link, FIFO, socket or device: never listed, never entered
  kDescend,   // a directory: walk it (should it be no directory after all, query it)
  kFileRule,  // a regular file: the name rules, then `listed_file_rule`
  kQuery,     // no type given: a status query decides
};
inline TypeRule type_rule(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return TypeRule::kDescend;
    case DT_REG:
      return TypeRule::kFileRule;
    case DT_LNK:  // links are never followed inside a walk
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return TypeRule::kSkip;
    default:
      return TypeRule::kQuery;
  }
}

/// How a file the listing calls regular is handled once its name has a verdict.
enum class ListedFile {
  kSkip,   // the name rules reject it: no query at all
  kList,   // listed as it is: no snapshot is needed and the directory is searchable
  kDefer,  // listed now, its snapshot (or its removal) comes from a batched query
  kQuery,  // a status query now decides, as for an entry of unknown type
};

/// The rule for a listed regular file. `need_mtime`: the run sorts; `searchable`: a name
/// has already been looked up in the directory; `deferrable`: its query may be batched.
inline ListedFile listed_file_rule(ExtensionVerdict verdict, bool need_mtime, bool searchable,
                                   bool deferrable) {
  if (!name_matters(verdict)) return ListedFile::kSkip;
  // A warning needs no snapshot, but the query still confirms the type, which may have
  // changed since the listing was read.
  if (verdict != ExtensionVerdict::kInSet) return ListedFile::kQuery;
  // In a directory that can be read but not searched every query fails and nothing is
  // listed; once one lookup in it has succeeded, the listing's type is enough.
  if (!need_mtime) return searchable ? ListedFile::kList : ListedFile::kQuery;
  return deferrable ? ListedFile::kDefer : ListedFile::kQuery;
}

}  // namespace snapwalk
