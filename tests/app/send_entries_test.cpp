/*
 * Checks build_entries, which turns picked paths into SendEntry records, and kind_for_name, which
 * classifies a file by its extension. Each test lays out files in a sandbox and compares the
 * resulting entries. Missing, unreadable or file-less picks are dropped, folders are walked to
 * count files and bytes, and links behave differently when picked directly than when met inside a
 * walk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rpc.hpp"
#include "sandbox.hpp"

using namespace corvane;
namespace fs = std::filesystem;
using test::write_text;

// Only the last extension counts, compared without case. A name that is only an extension, like
// .txt, or that ends in a dot has none and gives file.
TEST(SendEntries, KindFromExtension) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"Photo.JPEG", "image"}, {"a.png", "image"}, {"a.jpg", "image"}, {"a.gif", "image"},
      {"a.webp", "image"},     {"a.BMP", "image"}, {"a.heic", "image"}, {"notes.Md", "text"},
      {"a.txt", "text"},       {"a.json", "text"}, {"a.log", "text"},   {"archive.tar.gz", "file"},
      {".txt", "file"},        {"README", "file"}, {"name.", "file"},   {"a.png.exe", "file"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_for_name(c.name), c.kind) << c.name;
}

TEST(SendEntries, FilesFoldersAndOrder) {
  test::Sandbox box;
  fs::path r = box.root() / "pick";
  write_text(r / "tree/a/x.bin", std::string(10, 'x'));
  write_text(r / "tree/a/b/c/y.bin", std::string(20, 'y'));
  write_text(r / "tree/z.bin", "");
  fs::create_directories(r / "tree/empty/deeper");
  fs::create_directories(r / "empty/only/folders");
  write_text(r / "笔记.Md", "hello");
  // Links inside a folder are neither followed nor counted.
  fs::create_symlink(r / "笔记.Md", r / "tree/link-to-file");
  fs::create_symlink(r / "tree/a", r / "tree/link-to-folder");
  ::mkfifo((r / "tree/pipe").c_str(), 0644);

  // Five picks give three entries. The missing file is dropped, and the folder holding only
  // folders counts no files and is dropped too. tree/ stays a separate entry from tree.
  auto entries = build_entries({r / "笔记.Md", r / "missing.txt", r / "tree", r / "empty", r / "tree/"});
  ASSERT_EQ(entries.size(), 3u);
  std::string note = (r / "笔记.Md").string();
  // id and path are both the picked path, and a single file counts as one.
  EXPECT_EQ(entries[0], (SendEntry{note, note, "笔记.Md", false, 1, 5, "text"}));
  std::string tree = (r / "tree").string();
  // x, y, z and the fifo: 4 files, 30 bytes.
  EXPECT_EQ(entries[1], (SendEntry{tree, tree, "tree", true, 4, 30, "folder"}));
  // tree/ keeps its slash in path, but its name is still tree.
  EXPECT_EQ(entries[2].name, "tree");
  EXPECT_EQ(entries[2].path, tree + "/");

  // The JSON keeps the field order id, path, name, isDir, fileCount, size, kind.
  EXPECT_EQ(brimlock::json::dump_compact(send_entry_to_json(entries[0])),
            "{\"id\":\"" + note + "\",\"path\":\"" + note +
                "\",\"name\":\"笔记.Md\",\"isDir\":false,\"fileCount\":1,\"size\":5,\"kind\":\"text\"}");
}

TEST(SendEntries, DroppedLinks) {
  test::Sandbox box;
  fs::path r = box.root();
  write_text(r / "data/pic.PNG", "12345678");
  write_text(r / "data/folder/f", "123");
  fs::create_symlink(r / "data/pic.PNG", r / "shortcut.txt");
  fs::create_symlink(r / "data/folder", r / "folder-link");
  fs::create_symlink(r / "nowhere", r / "dangling.png");
  // The dangling link names nothing to send and is dropped.
  auto entries = build_entries({r / "shortcut.txt", r / "folder-link", r / "dangling.png"});
  ASSERT_EQ(entries.size(), 2u);
  // A link to a file: the target's size, the link's own name and kind.
  EXPECT_EQ(entries[0].name, "shortcut.txt");
  EXPECT_EQ(entries[0].size, 8u);
  EXPECT_EQ(entries[0].kind, "text");
  // A link to a folder is walked.
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_EQ(entries[1].file_count, 1u);
  EXPECT_EQ(entries[1].size, 3u);
}

TEST(SendEntries, UnreadableFolderIsSkippedInsideAWalk) {
  test::Sandbox box;
  fs::path r = box.root() / "pick";
  write_text(r / "open/a", "1234");
  write_text(r / "open/closed/b", "123456");
  write_text(r / "closed-top/c", "1");
  // Others may read and enter these folders, so the unprivileged walk is blocked only where
  // permissions are removed below.
  fs::permissions(box.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (auto p : {r, r / "open", r / "closed-top"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // a is read-only but still readable, so it counts.
  fs::permissions(r / "open/a", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(r / "open/closed", fs::perms::none);
  fs::permissions(r / "closed-top", fs::perms::none);

  // The walk runs without privileges, so the permission bits set above actually apply.
  std::string out = test::run_unprivileged([&] {
    std::string s;
    // Three picks: a readable folder holding an unreadable one, an unreadable folder, and a file
    // inside the unreadable folder.
    for (auto& e : build_entries({r / "open", r / "closed-top", r / "open/closed/b"}))
      s += e.name + ":" + std::to_string(e.file_count) + ":" + std::to_string(e.size) + ";";
    return s;
  });
  // Only the readable file counts; the closed folder and its file give nothing.
  EXPECT_EQ(out, "open:1:4;");
}
