// The desktop services on a real X display (Xvfb): the clipboard against
// xclip, the file choosers driven in-process, and "show in folder" against a
// stand-in file manager on a private session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <future>
#include <regex>
#include <thread>

#include "display.hpp"
#include "gtk_env.hpp"
#include "sandbox.hpp"
#include "config.hpp"
#include "engine/engine.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/desktop.hpp"

// Allocations of this size or more fail on every thread while it is set: a
// clipboard text that does not fit in memory.
std::atomic<std::size_t> g_fail_from{SIZE_MAX};

void* operator new(std::size_t n) {
  if (n >= g_fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace g = corvane::shell::gtk;
using corvane::test::pump_until;
using corvane::test::pump_until_ready;

namespace {

[[maybe_unused]] auto* const env = corvane::test::gtk_environment();

// Runs fn on a thread of its own (as an RPC thread would) while this thread
// runs the GTK loop.
template <class F>
auto off_ui(F fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(pump_until_ready(f)) << "no answer in time";
  return f.get();
}

// --- clipboard ----------------------------------------------------------------

TEST(Clipboard, TextBothWaysWithXclip) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  const std::string text = "取件码 1234 5678\nline two ✓";
  ASSERT_TRUE(off_ui([&] { return g::copy_text(text); }).ok());
  // xclip asks this process for the text, so the loop must run meanwhile.
  auto pasted = std::async(std::launch::async,
                           [] { return corvane::test::capture("xclip -selection clipboard -o"); });
  ASSERT_TRUE(pump_until_ready(pasted));
  EXPECT_EQ(pasted.get(), text);

  const std::string other = "  来自 xclip 的文本  ";
  const fs::path file = sandbox.root() / "clip.txt";
  { std::ofstream(file) << other; }
  corvane::test::Helper owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()});
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = off_ui([] { return g::read_clipboard_text(); });
    return got == other;
  }, 10s)) << got;
  // Staging the clipboard stages that text as read, white space kept: the
  // same answer as the engine's own staging of it.
  auto entry = off_ui([] { return g::GtkDesktop().stage_clipboard(); });
  auto direct = corvane::engine::stage_text(other);
  ASSERT_EQ(entry.ok(), direct.ok());
  if (entry.ok()) {
    EXPECT_EQ(entry->kind, direct->kind);
    EXPECT_EQ(corvane::test::read_text(entry->path), other);
  } else {
    EXPECT_EQ(entry.error().message(), direct.error().message());
  }
  fs::remove(file);
}

// The primary selection (what a middle click pastes) is read apart from the
// clipboard, off the UI thread. (Short of the size xclip hands over in
// increments, of which GDK keeps a byte; the window's test pastes 8 MB.)
TEST(Clipboard, PrimarySelectionIsReadApartFromTheClipboard) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  std::string selected;
  while (selected.size() < (400u << 10)) selected += std::string(4093, 'p') + "中文\n";
  const std::string copied = "copied, not selected";
  const fs::path a = sandbox.root() / "primary.txt", b = sandbox.root() / "clipboard.txt";
  { std::ofstream(a, std::ios::binary) << selected; }
  { std::ofstream(b, std::ios::binary) << copied; }
  corvane::test::Helper primary({"xclip", "-quiet", "-selection", "primary", "-i", a.string()});
  corvane::test::Helper clipboard({"xclip", "-quiet", "-selection", "clipboard", "-i", b.string()});
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = off_ui([] { return g::read_primary_text(); });
    return got == selected;
  }, 10s)) << got.size();
  EXPECT_EQ(off_ui([] { return g::read_clipboard_text(); }), copied);
}

// Whether a window of this process owns the clipboard (X reuses the window
// ids of ended clients, so GDK may know the owner's window as a foreign one).
bool owned_by_this_process() {
  GdkWindow* w = gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  gpointer widget = nullptr;
  if (w) gdk_window_get_user_data(w, &widget);
  return widget != nullptr;
}

// GTK's own reading of the clipboard's text, on this (the UI) thread.
std::string text_as_gtk_reads_it() {
  struct Got {
    bool done = false;
    std::string text;
  } got;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* g = static_cast<Got*>(data);
        g->text = text ? text : "";
        g->done = true;
      },
      &got);
  EXPECT_TRUE(pump_until([&] { return got.done; }));
  return got.text;
}

// The text is read off the UI thread, from our own copy or another
// program's, and reads exactly as GTK's own reading gives it: line ends,
// NULs and bytes that are not UTF-8 included.
TEST(Clipboard, TextReadsAsGtkReadsIt) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  const std::string texts[] = {
      "a\r\nb\rc\nd",
      "x\r\r\ny\r\n\n\r",
      std::string("front\0back", 10),
      "ab\xff" "cd\r\n",
      std::string("\xff\0ok\r\n\0more", 11),
      "",
      "  取件码 1234 ✓\t",
  };
  // Another program's copy, offered as one form each.
  const char* forms[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_TRUE(off_ui([&] { return g::copy_text(text); }).ok());
    EXPECT_EQ(off_ui([] { return g::read_clipboard_text(); }), text_as_gtk_reads_it()) << "our own copy";
    const fs::path file = sandbox.root() / "clip.bin";
    { std::ofstream(file, std::ios::binary) << text; }
    for (const char* form : forms) {
      SCOPED_TRACE(form);
      ASSERT_TRUE(off_ui([] { return g::copy_text("ours"); }).ok());
      corvane::test::Helper owner({"xclip", "-quiet", "-selection", "clipboard", "-t", form, "-i", file.string()});
      ASSERT_TRUE(pump_until([] { return !owned_by_this_process(); }, 10s));
      EXPECT_EQ(off_ui([] { return g::read_clipboard_text(); }), text_as_gtk_reads_it());
    }
  }
}

// A clipboard text that does not fit in memory fails the one read or staging
// that meets it, with the answer the page shows; the process goes on, and
// the next read gets the whole text.
TEST(Clipboard, ATextThatDoesNotFitFailsThatReadAlone) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  // Short of the size xclip hands over in increments: GDK keeps a byte of
  // every such transfer, which LeakSanitizer would report.
  std::string text(512 << 10, 'x');
  text += "\n取件码";
  const fs::path file = sandbox.root() / "big.txt";
  { std::ofstream(file, std::ios::binary) << text; }
  corvane::test::Helper owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()});
  ASSERT_TRUE(pump_until([] { return corvane::test::capture("xclip -selection clipboard -o | head -c 1") == "x"; }, 10s));
  ASSERT_EQ(off_ui([] { return g::read_clipboard_text(); }), text);

  auto ui = std::make_shared<corvane::shell::UiQueue>();
  const corvane::shell::RpcContext ctx{corvane::shell::AppMode::Run, nullptr, ui, std::make_shared<g::GtkDesktop>()};
  g_fail_from = 256 << 10;
  const std::string read = off_ui([] {
    try {
      return std::to_string(g::read_clipboard_text().size());
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
  });
  for (const char* cmd : {"readClipboardText", "stageClipboard"})
    off_ui([&] {
      corvane::shell::rpc_worker(corvane::shell::RpcRequest{7, cmd, {}}, ctx);
      return 0;
    });
  g_fail_from = SIZE_MAX;
  EXPECT_EQ(read, "out of memory");
  auto answers = ui->take_all();
  ASSERT_EQ(answers.size(), 2u);
  for (auto& a : answers) EXPECT_EQ(std::get<corvane::shell::RpcResult>(a).error, corvane::shell::kOutOfMemoryText);
  EXPECT_EQ(off_ui([] { return g::read_clipboard_text(); }), text);
}

// Our own copy, asked for by another program when GTK could not copy it for
// want of memory (GLib would end the process), is not handed out: the asker
// gets nothing and the process goes on; once memory is there, it gets it all.
TEST(Clipboard, OurCopyThatGtkCannotCopyIsNotHandedOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer ends the process itself when an allocation fails";
#endif
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  const std::string text(64 << 20, 'x');
  ASSERT_TRUE(off_ui([&] { return g::copy_text(text); }).ok());
  auto paste = [] {
    auto out = std::async(std::launch::async,
                          [] { return corvane::test::capture("xclip -selection clipboard -o 2>/dev/null | wc -c"); });
    EXPECT_TRUE(pump_until_ready(out, 60s));
    return out.get();
  };
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &was), 0);
  // The address space in use now and 32 MiB more: not room for a copy.
  unsigned long pages = 0;
  ASSERT_TRUE(std::ifstream("/proc/self/statm") >> pages);
  const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{32} << 20);
  const rlimit tight{std::min(cap, was.rlim_max), was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const std::string starved = paste();
  ::setrlimit(RLIMIT_AS, &was);
  EXPECT_EQ(starved, "0\n");
  EXPECT_EQ(paste(), std::to_string(text.size()) + "\n");
}

TEST(Clipboard, ToRgbaLayouts) {
  // 2x2 RGB with rows padded to 8 bytes, last row unpadded.
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12};
  auto img = g::to_rgba(rgb, sizeof rgb, 2, 2, 8, 3);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
  const std::uint8_t rgba[] = {1, 2, 3, 0, 4, 5, 6, 128};
  img = g::to_rgba(rgba, sizeof rgba, 2, 1, 8, 4);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, std::vector<std::uint8_t>(rgba, rgba + 8));
  struct Bad {
    std::size_t size, stride;
    std::uint32_t w, h;
    int channels;
  };
  for (const Bad& b : {Bad{13, 8, 2, 2, 3}, Bad{14, 5, 2, 2, 3}, Bad{14, 8, 2, 2, 2}, Bad{14, 8, 0, 2, 3}})
    EXPECT_FALSE(g::to_rgba(rgb, b.size, b.w, b.h, b.stride, b.channels)) << b.size << " " << b.stride;
}

std::vector<std::uint8_t> png_rgba(const fs::path& file) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pb) return {};
  auto img = g::to_rgba(gdk_pixbuf_read_pixels(pb), gdk_pixbuf_get_byte_length(pb),
                        static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb)),
                        static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb)),
                        static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pb)), gdk_pixbuf_get_n_channels(pb));
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  g_object_unref(pb);
  if (!img || !alpha) return {};
  return img->pixels;
}

TEST(Clipboard, PaddedRgbImageBecomesIdenticalPng) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  // 5 RGB pixels a row: 15 bytes, padded by GdkPixbuf to a 16-byte stride.
  GdkPixbuf* src = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5, 3);
  ASSERT_EQ(gdk_pixbuf_get_rowstride(src), 16);
  std::vector<std::uint8_t> expected;
  guchar* px = gdk_pixbuf_get_pixels(src);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      guchar* p = px + y * 16 + x * 3;
      p[0] = static_cast<guchar>(40 * x + y);
      p[1] = static_cast<guchar>(200 - 30 * y);
      p[2] = static_cast<guchar>(7 * x * y);
      expected.insert(expected.end(), {p[0], p[1], p[2], 255});
    }
  const fs::path in = sandbox.root() / "in.png";
  ASSERT_TRUE(gdk_pixbuf_save(src, in.c_str(), "png", nullptr, nullptr));
  g_object_unref(src);

  corvane::test::Helper owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", in.string()});
  std::optional<g::RgbaImage> img;
  ASSERT_TRUE(pump_until([&] {
    img = off_ui([] { return g::read_clipboard_image(); });
    return img.has_value();
  }, 10s));
  EXPECT_EQ(img->width, 5u);
  EXPECT_EQ(img->height, 3u);
  EXPECT_EQ(img->pixels, expected);

  // Staged: "clipboard_<n>.png" in the app data folder's "staged".
  auto entry = off_ui([] { return g::GtkDesktop().stage_clipboard(); });
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  EXPECT_EQ(entry->kind, "image");
  EXPECT_EQ(entry->file_count, 1u);
  EXPECT_FALSE(entry->is_dir);
  EXPECT_EQ(entry->id, entry->path);
  EXPECT_TRUE(std::regex_match(entry->name, std::regex("clipboard_[1-9][0-9]*\\.png|clipboard_0\\.png"))) << entry->name;
  EXPECT_EQ(fs::path(entry->path), corvane::data_dir() / "staged" / entry->name);
  EXPECT_EQ(entry->size, fs::file_size(entry->path));
  EXPECT_EQ(png_rgba(entry->path), expected);

  const fs::path out = sandbox.root() / "clipboard_1.png";
  ASSERT_TRUE(g::write_png(*img, out).ok());
  EXPECT_EQ(png_rgba(out), expected);

  // Fewer bytes than width x height x 4, or a folder that is not there.
  g::RgbaImage shortened = *img;
  shortened.pixels.pop_back();
  auto st = g::write_png(shortened, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "剪贴板图片格式无效");
  st = g::write_png(*img, sandbox.root() / "missing" / "x.png");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "保存剪贴板图片失败");
  EXPECT_GT(st.error().chain().size(), 1u);
}

// --- file choosers ------------------------------------------------------------

GtkFileChooserDialog* find_chooser() {
  GtkFileChooserDialog* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER_DIALOG(it->data);
  g_list_free(tops);
  return found;
}

TEST(Dialogs, FileChooserIsShownWithoutBlockingTheLoop) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  const fs::path dir = sandbox.root() / "pick";
  fs::create_directories(dir);
  { std::ofstream(dir / "a.txt") << "a"; }
  { std::ofstream(dir / "图.png") << "b"; }

  auto files = std::async(std::launch::async, [] { return g::pick_files(); });
  GtkFileChooserDialog* dlg = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dlg = find_chooser()) != nullptr; }));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg)), "选择要发送的文件");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  // The folder loads asynchronously; select everything once it has.
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_all(chooser);
    GSList* sel = gtk_file_chooser_get_filenames(chooser);
    const guint n = g_slist_length(sel);
    g_slist_free_full(sel, g_free);
    return n == 2;
  }));
  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until_ready(files));
  auto got = files.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<fs::path>{dir / "a.txt", dir / "图.png"}));
  EXPECT_TRUE(pump_until([] { return find_chooser() == nullptr; }));

  // The folder chooser, cancelled.
  auto folders = std::async(std::launch::async, [] { return g::pick_folders(); });
  ASSERT_TRUE(pump_until([&] { return (dlg = find_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg)), "选择要发送的文件夹");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dlg)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dlg)));
  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until_ready(folders));
  EXPECT_TRUE(folders.get().empty());

  // The save folder starts in the given folder, single selection; closing the
  // dialog's window is a cancel.
  auto save = std::async(std::launch::async, [&] { return g::pick_save_dir("选择接收保存目录", dir); });
  ASSERT_TRUE(pump_until([&] { return (dlg = find_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg)), "选择接收保存目录");
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dlg)));
  ASSERT_TRUE(pump_until([&] {
    gchar* cur = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dlg));
    const bool same = cur && dir == cur;
    g_free(cur);
    return same;
  }));
  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until_ready(save));
  EXPECT_EQ(save.get(), std::optional<fs::path>(dir));

  save = std::async(std::launch::async, [&] { return g::pick_save_dir("选择接收保存目录", std::nullopt); });
  ASSERT_TRUE(pump_until([&] { return (dlg = find_chooser()) != nullptr; }));
  gtk_widget_destroy(GTK_WIDGET(dlg));
  ASSERT_TRUE(pump_until_ready(save));
  EXPECT_EQ(save.get(), std::nullopt);
}

// --- show in folder -----------------------------------------------------------

// Owns org.freedesktop.FileManager1 on the bus and records every call.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          GVariant* uris = g_variant_get_child_value(params, 0);
          std::string line = method;
          gsize n = 0;
          const gchar** v = g_variant_get_strv(uris, &n);
          for (gsize i = 0; i < n; ++i) line += std::string(" ") + v[i];
          g_free(v);
          g_variant_unref(uris);
          static_cast<FakeFileManager*>(self)->calls.push_back(line);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~FakeFileManager() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  std::vector<std::string> calls;

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

std::string uri(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s = u;
  g_free(u);
  return s;
}

TEST(ShowInFolder, SelectsFilesAndOpensOnlyFolders) {
  ASSERT_TRUE(corvane::test::gtk_ready());
  corvane::test::GtkSandbox sandbox;
  const std::string bus = corvane::test::session_bus_address();
  // xdg-open stand-in: records what it was asked to open.
  const fs::path bin = sandbox.root() / "bin";
  const fs::path opened = sandbox.root() / "opened.txt";
  fs::create_directories(bin);
  { std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << opened.string() << "'\necho >> '" << opened.string() << "'\n"; }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const fs::path dir = sandbox.root() / "收到 的";
  const fs::path file = dir / "run me.sh";
  fs::create_directories(dir);
  { std::ofstream(file) << "#!/bin/sh\ntouch " << (sandbox.root() / "ran").string() << "\n"; }
  fs::permissions(file, fs::perms::owner_all);

  auto show = [](fs::path p) { off_ui([p] { g::open_in_explorer(p); return 0; }); };
  auto opened_lines = [&] {
    // xdg-open is started detached; give it a moment to write.
    std::string s;
    pump_until([&] { s = corvane::test::read_text(opened); return false; }, 300ms);
    return s;
  };

  {
    FakeFileManager fm(bus);
    show(file);
    show(dir);
    show(dir / "gone.txt");
    show("relative/path.txt");
    show(fs::path("收到 的") / "run me.sh");
    EXPECT_EQ(fm.calls, (std::vector<std::string>{"ShowItems " + uri(file), "ShowFolders " + uri(dir),
                                                  "ShowFolders " + uri(dir)}));
    EXPECT_EQ(opened_lines(), "");
  }
  // No file manager on the bus: only folders reach xdg-open, a file's parent
  // in its place.
  ASSERT_TRUE(pump_until([] { return false; }, 200ms) == false);
  show(file);
  show(dir);
  show("relative");
  EXPECT_EQ(opened_lines(), dir.string() + "|\n" + dir.string() + "|\n");
  EXPECT_FALSE(fs::exists(sandbox.root() / "ran"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
