// The CLIPBOARD selection through GTK. Reads use GTK's callbacks on the UI
// thread (gtk_clipboard_wait_* would spin a nested loop there).
#include <gtk/gtk.h>

#include <limits>

#include "shell/gtk/desktop.hpp"
#include "shell/gtk/ui_thread.hpp"

namespace corvane::shell::gtk {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

brimlock::Status copy_text(const std::string& text) {
  // What gtk_clipboard_set_text does, with the copy of the text made here
  // rather than on the UI thread (a text may be tens of megabytes).
  auto* owned = new std::string(text);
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
          const auto* t = static_cast<const std::string*>(data);
          gtk_selection_data_set_text(selection, t->data(), static_cast<gint>(t->size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, owned);
    if (ok) gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_target_table_free(targets, n);
  });
  if (!ok) {
    delete owned;
    return brimlock::Error("无法打开剪贴板");
  }
  return {};
}

std::string read_clipboard_text() {
  auto future = start_on_ui<std::string>([](std::shared_ptr<std::promise<std::string>> p) {
    GtkClipboard* cb = clipboard();
    if (!cb) return p->set_value({});
    auto* boxed = new std::shared_ptr<std::promise<std::string>>(std::move(p));
    gtk_clipboard_request_text(
        cb,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          (*promise)->set_value(text ? std::string(text) : std::string());
          delete promise;
        },
        boxed);
  });
  return future.get();
}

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
          (*promise)->set_value(pixbuf_to_rgba(pixbuf));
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
