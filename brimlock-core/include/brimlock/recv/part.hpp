#pragma once
// Part files: a file being received is written chunk by chunk, in any order,
// into "<target>.brimlock-part", while "<target>.brimlock-part.map" records
// which chunks are on disk. A later receive of the same content picks the map
// up and fetches only what is missing; once complete the data is checked
// against its BLAKE3 digest and renamed over the target.
//
// Every file operation goes through directory descriptors opened from the
// save folder downwards without following symbolic links, so a link planted
// at a part name, a map name or a folder inside the save folder can neither
// redirect a write nor lead out of the save folder's tree.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/files.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

// Part files are laid out in the wire's chunks.
using wire::kChunkSize;
using wire::chunk_count;
using wire::chunk_len;

inline constexpr std::string_view kMapMagic = "QZP1";
inline constexpr std::size_t kMapHeaderLen = 44;  // magic, digest, size

using Digest = std::array<std::uint8_t, 32>;


// Where a file of the manifest goes: the root joined with its name.
std::string target_string(std::string_view root, std::string_view name);

// Adds "." + suffix to the last component's text; never replaces an extension.
std::filesystem::path append_suffix(const std::filesystem::path& path, std::string_view suffix);

// The longest file name the part files may use (bytes), and what they add to
// their base: ".brimlock-part", ".brimlock-part.map", ".brimlock-part.map.tmp".
inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kPartSuffixMax = 22;

// The base name of a file's part files when nothing else is asked for: the
// file's own name, or, when that name is too long to take the suffixes, a
// shortened form of it with a digest of the whole manifest name, so that the
// next receive finds the same names again.
std::string default_part_base(std::string_view manifest_name);

// Per manifest entry, the base its part files use, empty for the default.
// Another base is chosen for an entry whose part file names would be the
// name of another entry (or of a folder of one), so that no entry's data,
// map or temporary file is ever another entry's file. The same list of names
// always gives the same bases.
std::vector<std::string> part_bases(const std::vector<std::string_view>& manifest_names);

// The map file's bytes: "QZP1", digest, size (LE), bitmap.
std::vector<std::uint8_t> encode_map(const Digest& hash, std::uint64_t size,
                                     std::span<const std::uint8_t> bitmap);

// The detail of an error that concerns one file alone: its name in the save
// folder is held by something it cannot use (a file where a folder of its
// path belongs, a link, a socket or FIFO, someone else's data file), or the
// folder's file system takes no file that large. The receive fails that file
// and goes on with the others.
struct NameUnusable : ErrorDetail {};
// The same when another receive (in this process or another) is writing the
// file's data file, or the data file is someone else's that this user may
// not open or replace (most likely another user's receive of the same file):
// that receive may still need the code.
struct DataFileInUse : NameUnusable {};
// The detail of an error that ends the whole receive: the folder refused to
// take a verified file under its name (not writable, a read-only file
// system), as it would every other. Like a full disk, the receive fails and
// keeps its code; the verified part files stay for a retry.
struct FolderRefusesRename : ErrorDetail {};

class PartFile;

// For tests: the points where a part file calls the hook set with
// set_part_test_hook, on the thread that does the work, so that a test can
// hold it there while another thread goes on. Unset, nothing is called.
enum class PartPoint {
  before_lock,    // the data file is open, not yet taken for this part file
  write_has_fd,   // a chunk write has the data file, not yet counted as under way
  write_checked,  // a chunk write is under way and about to write its bytes
  before_rename,  // finishing verified the content and still holds the data file; the
                  // part name is looked at a last time and renamed next
  renaming,       // finishing found the data file under its part name; the rename is next
};
using PartTestHook = void (*)(PartPoint point, const PartFile& part);
void set_part_test_hook(PartTestHook hook);

// The folders below one save folder that a receive writes into, opened
// from the save folder down (each from its parent, without following links)
// and shared by every part file in it. The save folder, once opened, stays
// open as long as the cache (a save folder renamed meanwhile still gets the
// whole receive); of the others only the kKept used last stay open, however
// deep or wide the tree.
class FolderCache {
 public:
  static constexpr std::size_t kKept = 64;

  explicit FolderCache(std::string root) : root_(std::move(root)) {}
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // The folder at the "/"-separated `rel` below the root ("" is the root
  // itself), created with the folders above it when `create` is set. Its
  // components must already be valid names.
  Result<std::shared_ptr<const files::Fd>> open(std::string_view rel, bool create);
  const std::string& root() const { return root_; }

 private:
  using Slot = std::pair<std::string, std::shared_ptr<const files::Fd>>;
  // The folder kept for `rel`, now the most recently used; none when not kept.
  std::shared_ptr<const files::Fd> find(std::string_view rel);
  // Keeps `dir` for `rel`, closing the least recently used past kKept.
  void keep(std::string_view rel, std::shared_ptr<const files::Fd> dir);

  const std::string root_;
  std::mutex mu_;
  std::shared_ptr<const files::Fd> root_dir_;  // the save folder, never let go
  std::list<Slot> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> index_;  // keys are order_'s names
};

struct FinishOutcome {
  bool already_finished = false;  // a second finish: nothing was done
  bool overwritten = false;       // something existed at the target before the rename
};

class PartFile {
 public:
  // The part file of the manifest entry `name` below `root`: target = root /
  // name, where name is a "/"-separated relative path already validated by
  // the manifest. Reads the map and decides between reuse and a fresh
  // bitmap; opens and creates no file and never fails.
  // `may_have_map` false: the caller knows the target's folder does not
  // exist, so there is no map to look for. `base` names the part files (see
  // part_bases); empty for the default.
  static std::shared_ptr<PartFile> for_entry(const std::filesystem::path& root,
                                             std::string_view name, std::uint64_t size,
                                             const Digest& hash, bool may_have_map = true,
                                             std::string_view base = {});
  // The same with a root shared by many part files (a receive has one per
  // manifest entry, all below the same save folder).
  static std::shared_ptr<PartFile> for_entry(std::shared_ptr<const std::string> root,
                                             std::string_view name, std::uint64_t size,
                                             const Digest& hash, bool may_have_map = true,
                                             std::string_view base = {});
  // The same with the folders below the root opened through `folders`.
  static std::shared_ptr<PartFile> for_entry(std::shared_ptr<FolderCache> folders, std::string_view name,
                                             std::uint64_t size, const Digest& hash, bool may_have_map = true,
                                             std::string_view base = {});
  // The part file of a target path, with the target's own folder as the root.
  static std::shared_ptr<PartFile> for_target(const std::filesystem::path& target, std::uint64_t size,
                                              const Digest& hash);

  // Saves the map when it is still dirty (a cancelled receive keeps its progress).
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The root joined with the manifest name; as one native string, what a
  // receive reports per file.
  std::filesystem::path target() const;
  std::string target_string() const;
  std::filesystem::path part_path() const;
  std::filesystem::path map_path() const;
  std::uint64_t size() const { return size_; }
  const Digest& hash() const { return hash_; }
  std::uint64_t chunks() const { return chunks_; }

  std::uint64_t done_chunks() const { return done_chunks_.load(); }
  bool complete() const { return done_chunks_.load() == chunks_; }
  bool finished() const { return finished_.load(); }
  bool dirty() const { return dirty_.load(); }
  // A map (ours, another receive's or a stale one) may be on disk.
  bool map_on_disk() const { return map_on_disk_.load(); }
  bool verified() const { return verified_.load(); }
  // The content is known to match the digest; finishing skips its own check.
  void set_verified() { verified_.store(true); }

  // Bytes on disk: the real length of every present chunk.
  std::uint64_t done_bytes() const;
  // Maximal runs of missing chunks as half-open [from, to) ranges, ascending.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_ranges() const;
  bool has_chunk(std::uint64_t index) const;
  std::vector<std::uint8_t> bitmap() const;

  // Writes one chunk's plaintext at its offset. True when the chunk was new.
  // The first write takes the data file for this part file alone until
  // finishing ends or the part file goes; when another one holds it, the
  // error carries DataFileInUse and nothing is written, then or later. An
  // error that carries NameUnusable concerns this file alone.
  // Writes of different chunks run at once (no lock is held while the bytes
  // go to the file); a chunk already present, or any chunk once finishing
  // has begun, is not written again.
  Result<bool> write_chunk(std::uint64_t index, std::span<const std::uint8_t> plaintext);

  // Saves the map if it changed and finishing has not begun. Never fails
  // outward: a failed save leaves the map dirty for the next pass.
  void flush_bitmap();

  // Verifies, flushes, stamps mtime and renames the data over the target.
  // A large file's bytes are hashed from the part file while they arrive
  // (and its writeback started), so little is left to do here. Blocking;
  // runs once (a second call answers already_finished). The data file is
  // held until the rename is done (DataFileInUse when another one holds it),
  // and only the very file verified is renamed: when its name leads to
  // another file or a link by then, nothing is moved and finishing fails.
  // The target is looked at once more after the rename: when it is not the
  // file verified, finishing fails (what was moved there is left alone). A
  // folder that refuses the rename gives FolderRefusesRename.
  Result<FinishOutcome> finish(std::uint64_t mtime_ns);

 private:
  struct Key {};

 public:
  explicit PartFile(Key);  // for make_shared only

 private:
  class PrefixHasher;

  // Builds the record and reads the map (for_entry, for_target).
  static std::shared_ptr<PartFile> make(std::shared_ptr<const std::string> root,
                                        std::shared_ptr<FolderCache> folders, std::string_view name,
                                        std::uint64_t size, const Digest& hash, bool may_have_map,
                                        std::string_view base);

  // The target's folder, opened from the root without following links.
  Result<std::shared_ptr<const files::Fd>> open_parent(bool create) const;
  // The first write (of chunk `index`): the folder, the data file taken and
  // sized. Under file_mu_.
  Result<int> open_for_writing(std::uint64_t index);
  // The error answered while another part file holds the data file.
  Error in_use_error() const;
  // Takes the open data file for this part file (hold_data_file).
  bool hold(int dir, const std::string& name, int fd, const struct stat& st) const;
  std::string part_name() const;
  std::string map_name() const;
  // How many chunks from `from` on, up to `max`, are present without a gap.
  std::uint64_t present_run(std::uint64_t from, std::uint64_t max) const;
  std::string tmp_name() const;
  std::string_view target_name() const { return std::string_view(rel_).substr(leaf_at_); }
  // Calls f on each folder below the root, in order, while f returns true;
  // false when f stopped the walk.
  template <class F>
  bool for_each_folder(F&& f) const;

  // Names only: tens of thousands of these may live at once.
  std::shared_ptr<const std::string> root_;
  std::shared_ptr<FolderCache> folders_;  // none: each open walks from the root
  std::string rel_;             // the manifest name: folders below root, "/"-separated, then the target
  std::size_t leaf_at_ = 0;     // where the target's own name starts in rel_
  std::string part_base_;  // empty: the target's own name
  std::uint64_t size_ = 0;
  Digest hash_{};
  std::uint64_t chunks_ = 0;

  mutable std::mutex bitmap_mu_;
  // Empty until the first chunk arrives when no map was reused: its size
  // comes from the sender's claim, which is checked against the free space
  // only after reconciling.
  std::vector<std::uint8_t> bitmap_;
  std::atomic<std::uint64_t> done_chunks_{0};

  std::mutex file_mu_;  // opening the data file, and taking it at finishing
  std::atomic<int> fd_{-1};
  std::shared_ptr<const files::Fd> dir_;  // the target's folder, held from the first write to finishing
  dev_t data_dev_ = 0;  // the data file opened by the first write
  ino_t data_ino_ = 0;
  // Turned away once because another part file held the data file: this
  // one never writes it (a later write must not start a file of its own).
  bool turned_away_ = false;  // under file_mu_
  std::unique_ptr<PrefixHasher> prefix_;
  std::atomic<std::uint32_t> writers_{0};  // chunk writes under way: finishing waits for them
  std::atomic<bool> map_on_disk_{false};  // a map (ours or a stale one) may exist

  std::mutex save_mu_;  // one map save at a time; finishing waits for it
  std::atomic<bool> dirty_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> verified_{false};
};

// BLAKE3 digest of a whole file, adding every byte read to `counter`.
Result<Digest> hash_path(const std::filesystem::path& path, std::uint64_t size_hint,
                         std::atomic<std::uint64_t>& counter);

}  // namespace brimlock::recv
