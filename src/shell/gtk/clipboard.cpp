// The CLIPBOARD selection through GTK, and the PRIMARY one's text. Reads use
// GTK's callbacks on the UI thread (gtk_clipboard_wait_* would spin a nested
// loop there). A text may be tens of megabytes: the UI thread only takes its
// bytes, and the caller's thread turns them into text the way GTK's own
// reading would. Memory that runs out in a GTK callback fails that one read or
// copy: the callbacks hand std::bad_alloc to the waiting thread, and nothing
// is given to GTK that it could not copy.
#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <memory>

#include "brimlock/utf8.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/ui_thread.hpp"

namespace corvane::shell::gtk {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The text this process last put on the clipboard, while GTK still holds it
// for us (its clear callback drops it). UI thread only.
std::shared_ptr<const std::string> g_own_text;

// Fulfils a promise from a GTK callback with what `get` gives, or with the
// exception it threw.
template <class T, class Get>
void fulfil(std::promise<T>& promise, Get&& get) noexcept {
  try {
    promise.set_value(get());
  } catch (...) {
    pass_exception(promise);
  }
}

}  // namespace

brimlock::Status copy_text(const std::string& text) {
  // What gtk_clipboard_set_text does, with the copy of the text made here
  // rather than on the UI thread (a text may be tens of megabytes).
  auto* owned = new std::shared_ptr<const std::string>(std::make_shared<const std::string>(text));
  bool ok = false;
  run_on_ui([&] {
    GtkClipboard* cb = clipboard();
    if (!cb) return;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    ok = gtk_clipboard_set_with_data(
        cb, targets, static_cast<guint>(n),
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          const auto& t = **static_cast<const std::shared_ptr<const std::string>*>(data);
          // GTK copies the text, in its CRLF form up to twice as long, with
          // allocations that end the process when they fail: a text that
          // does not fit is not handed out, and the asker gets nothing.
          gpointer room = g_try_malloc(2 * t.size() + 1);
          if (!room) return;
          g_free(room);
          gtk_selection_data_set_text(selection, t.data(), static_cast<gint>(t.size()));
        },
        [](GtkClipboard*, gpointer data) {
          auto* t = static_cast<std::shared_ptr<const std::string>*>(data);
          if (g_own_text == *t) g_own_text.reset();
          delete t;
        },
        owned);
    if (ok) {
      g_own_text = *owned;
      gtk_clipboard_set_can_store(cb, nullptr, 0);
    }
    gtk_target_table_free(targets, n);
  });
  if (!ok) {
    delete owned;
    return brimlock::Error("无法打开剪贴板");
  }
  return {};
}

namespace {

// GTK's text/plain;charset=utf-8 form of a text (gtk_selection_data_set_text):
// every LF and every lone CR made a CRLF.
std::string gtk_text_plain_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r') {
      out += '\r';
      // The character after a CR is taken as it is, even another CR.
      if (i + 1 == text.size() || text[i + 1] != '\n') out += '\n';
      if (i + 1 < text.size()) out += text[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// GTK's reading of a text/plain;charset=utf-8 answer
// (gtk_selection_data_get_text): up to the first NUL, none unless UTF-8, CRLF
// and CR made LF.
std::optional<std::string> gtk_text_from_plain_utf8(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  if (!brimlock::utf8::valid(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      ++i;
      // A CR ends the line; the character after it is taken as it is.
      if (i == bytes.size() || bytes[i] != '\n') out += '\n';
      if (i == bytes.size()) break;
    }
    out += bytes[i];
  }
  return out;
}

// GTK's reading of a UTF8_STRING answer: its first NUL-separated piece that
// is UTF-8; none when no piece is.
std::optional<std::string> gtk_text_from_utf8_string(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    const std::string_view piece = bytes.substr(at, end - at);
    if (brimlock::utf8::valid(piece)) return std::string(piece);
    at = end + 1;
  }
  return std::nullopt;
}

// What the UI thread hands over for a text read: the clipboard's bytes in
// one of the two forms read off the UI thread, or nothing usable.
struct ClipboardBytes {
  enum class Kind { none, own, plain_utf8, utf8_string } kind = Kind::none;
  std::shared_ptr<const std::string> bytes;
};

using BytesPromise = std::shared_ptr<std::promise<ClipboardBytes>>;

GdkAtom plain_utf8_atom() { return gdk_atom_intern_static_string("text/plain;charset=utf-8"); }
GdkAtom utf8_string_atom() { return gdk_atom_intern_static_string("UTF8_STRING"); }

// The answer to a request for one of the two forms: a copy of its bytes when
// it came as either form; none when the owner gave nothing (GTK then asks for
// the next form); Kind::none for anything else, which GTK's own reader takes.
std::optional<ClipboardBytes> take_bytes(GtkSelectionData* selection) {
  if (gtk_selection_data_get_length(selection) < 0) return std::nullopt;
  const GdkAtom type = gtk_selection_data_get_data_type(selection);
  ClipboardBytes got;
  if (type == plain_utf8_atom()) got.kind = ClipboardBytes::Kind::plain_utf8;
  else if (type == utf8_string_atom()) got.kind = ClipboardBytes::Kind::utf8_string;
  else return got;
  const auto* data = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
  got.bytes = std::make_shared<const std::string>(
      data, data ? static_cast<std::size_t>(gtk_selection_data_get_length(selection)) : 0);
  return got;
}

// GTK's reading of a text, on the UI thread (the text copied there): for
// what the fast reads leave, so every clipboard reads as GTK reads it.
std::string read_text_by_gtk(GdkAtom selection) {
  auto future = start_on_ui<std::string>([selection](std::shared_ptr<std::promise<std::string>> p) {
    GtkClipboard* cb = gtk_clipboard_get(selection);
    if (!cb) return p->set_value({});
    auto* boxed = new std::shared_ptr<std::promise<std::string>>(std::move(p));
    gtk_clipboard_request_text(
        cb,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          fulfil(**promise, [&] { return text ? std::string(text) : std::string(); });
          delete promise;
        },
        boxed);
  });
  return future.get();
}

std::string read_text(GdkAtom selection) {
  // GTK asks for text/plain;charset=utf-8 first, then UTF8_STRING. The UI
  // thread only takes the bytes (or, from this process's own copy, nothing
  // at all); the conversion GTK would make runs here.
  auto future = start_on_ui<ClipboardBytes>([selection](BytesPromise p) {
    GtkClipboard* cb = gtk_clipboard_get(selection);
    if (!cb) return p->set_value({});
    // Our own copy, while the X server names a widget's window of ours as the
    // owner: GTK would then call our own handler for it.
    if (selection == GDK_SELECTION_CLIPBOARD) {
      GdkWindow* owner = gdk_selection_owner_get_for_display(gdk_display_get_default(), selection);
      gpointer widget = nullptr;
      if (owner) gdk_window_get_user_data(owner, &widget);
      if (g_own_text && widget) return p->set_value({ClipboardBytes::Kind::own, g_own_text});
    }
    auto* boxed = new BytesPromise(std::move(p));
    gtk_clipboard_request_contents(
        cb, plain_utf8_atom(),
        [](GtkClipboard* cb, GtkSelectionData* selection, gpointer data) {
          auto* promise = static_cast<BytesPromise*>(data);
          std::optional<ClipboardBytes> got;
          try {
            got = take_bytes(selection);
          } catch (...) {
            pass_exception(**promise);
            delete promise;
            return;
          }
          if (got) {
            (*promise)->set_value(std::move(*got));
            delete promise;
            return;
          }
          gtk_clipboard_request_contents(
              cb, utf8_string_atom(),
              [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
                auto* promise = static_cast<BytesPromise*>(data);
                fulfil(**promise, [&] { return take_bytes(selection).value_or(ClipboardBytes{}); });
                delete promise;
              },
              promise);
        },
        boxed);
  });
  const ClipboardBytes got = future.get();
  std::optional<std::string> text;
  switch (got.kind) {
    case ClipboardBytes::Kind::own: {
      // What our handler gives for text/plain;charset=utf-8: CRLF lines, up
      // to the first NUL.
      const std::string_view t(*got.bytes);
      text = gtk_text_from_plain_utf8(gtk_text_plain_crlf(t.substr(0, t.find('\0'))));
      break;
    }
    case ClipboardBytes::Kind::plain_utf8: text = gtk_text_from_plain_utf8(*got.bytes); break;
    case ClipboardBytes::Kind::utf8_string: text = gtk_text_from_utf8_string(*got.bytes); break;
    case ClipboardBytes::Kind::none: break;
  }
  return text ? std::move(*text) : read_text_by_gtk(selection);
}

}  // namespace

std::string read_clipboard_text() { return read_text(GDK_SELECTION_CLIPBOARD); }

std::string read_primary_text() { return read_text(GDK_SELECTION_PRIMARY); }

std::optional<RgbaImage> to_rgba(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                 std::uint32_t height, std::size_t stride, int channels) {
  if (!data || (channels != 3 && channels != 4) || width == 0 || height == 0) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  if (stride < row) return std::nullopt;
  // The last row need not be padded to the stride.
  const std::size_t needed = (static_cast<std::size_t>(height) - 1) * stride + row;
  if (stride > std::numeric_limits<std::size_t>::max() / height || needed > size) return std::nullopt;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = data + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, src += channels, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = channels == 4 ? src[3] : 0xff;
    }
  }
  return out;
}

namespace {

std::optional<RgbaImage> pixbuf_to_rgba(GdkPixbuf* pb) {
  if (!pb || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return std::nullopt;
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  if (w <= 0 || h <= 0 || stride <= 0) return std::nullopt;
  return to_rgba(gdk_pixbuf_read_pixels(pb), gdk_pixbuf_get_byte_length(pb), static_cast<std::uint32_t>(w),
                 static_cast<std::uint32_t>(h), static_cast<std::size_t>(stride),
                 gdk_pixbuf_get_n_channels(pb));
}

}  // namespace

std::optional<RgbaImage> read_clipboard_image() {
  using Result = std::optional<RgbaImage>;
  auto future = start_on_ui<Result>([](std::shared_ptr<std::promise<Result>> p) {
    GtkClipboard* cb = clipboard();
    if (!cb) return p->set_value(std::nullopt);
    auto* boxed = new std::shared_ptr<std::promise<Result>>(std::move(p));
    gtk_clipboard_request_image(
        cb,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<Result>>*>(data);
          fulfil(**promise, [&] { return pixbuf_to_rgba(pixbuf); });
          delete promise;
        },
        boxed);
  });
  return future.get();
}

brimlock::Status write_png(const RgbaImage& image, const std::filesystem::path& file) {
  const std::uint64_t w = image.width, h = image.height;
  // width * height * 4 must fit 64 bits and the bytes delivered.
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / 4 / w) return brimlock::Error("剪贴板图片格式无效");
  const std::uint64_t need = w * h * 4;
  if (need > image.pixels.size() || w == 0 || h == 0 || w > INT32_MAX / 4 || h > INT32_MAX)
    return brimlock::Error("剪贴板图片格式无效");
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                           static_cast<int>(w), static_cast<int>(h),
                                           static_cast<int>(w * 4), nullptr, nullptr);
  if (!pb) return brimlock::Error("cannot create the image").context("保存剪贴板图片失败");
  GError* err = nullptr;
  const gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string cause = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return brimlock::Error(cause).context("保存剪贴板图片失败");
  }
  return {};
}

}  // namespace corvane::shell::gtk
