// The page as a picture and as a PDF: WebKit's snapshot of the visible
// part, and its print operation to a PDF file with A4 settings. Each reports
// through its own completion, on the main thread; their texts are in
// Chinese, as the page shows them.
#include "gui/shell/gtk/webkit_capture_gtk.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

namespace vdesk::shell::gtk {
namespace {

// Takes ownership of the error and frees it; a null error or one without a message yields "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Cairo's ARGB32 (native-endian, premultiplied) to straight RGBA bytes.
std::expected<RgbaImage, std::string> surface_rgba(cairo_surface_t* surface) {
  // Only an image surface exposes its pixel memory for direct reading.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return std::unexpected(std::string("截图解码失败：the snapshot is not an image surface"));
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
    return std::unexpected(std::string("截图解码失败：unexpected pixel format"));
  // Flushes pending drawing to memory before the bytes are read.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data || width <= 0 || height <= 0) return std::unexpected(std::string("截图解码失败：the snapshot is empty"));
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  // The output is packed at width * 4 bytes per row, while source rows are stride bytes apart and
  // may carry padding.
  image.pixels.resize(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Each pixel is read as a native-endian 32-bit word, so the shifts below pick alpha, red,
    // green and blue whatever the byte order.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::uint8_t* out = image.pixels.data() + std::size_t(y) * width * 4;
    for (int x = 0; x < width; ++x, out += 4) {
      const std::uint32_t p = row[x];
      // RGB24 leaves the top byte undefined, so alpha is taken as opaque.
      const unsigned a = format == CAIRO_FORMAT_RGB24 ? 255 : (p >> 24) & 0xFF;
      unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Undoes premultiplication with rounding: for a = 128 and stored r = 64, (64 * 255 + 64) /
      // 128 = 128. Fully transparent and fully opaque pixels keep their values; the min clamps
      // stored channels above alpha.
      if (a != 0 && a != 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      out[0] = static_cast<std::uint8_t>(r);
      out[1] = static_cast<std::uint8_t>(g);
      out[2] = static_cast<std::uint8_t>(b);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

using SnapshotDone = std::function<void(std::expected<RgbaImage, std::string>)>;

// failure is filled by the "failed" handler and read by the "finished" handler, which calls done
// and deletes the job; empty means success.
struct PdfJob {
  std::function<void(Result)> done;
  std::string failure;
};

}  // namespace

// Returns success at once; the snapshot's outcome, image or error text, reaches done only from the
// completion callback.
Result snapshot_visible(WebKitWebView* view, SnapshotDone done) {
  auto* pending = new SnapshotDone(std::move(done));
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking the heap copy here frees it on the error and success paths alike.
        std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          (*done)(std::unexpected("截图失败：" + take_error(error)));
          return;
        }
        auto image = surface_rgba(surface);
        // The image holds its own pixel copy, so the surface is released before done runs.
        cairo_surface_destroy(surface);
        (*done)(std::move(image));
      },
      pending);
  return {};
}

// Errors found before printing starts (the path or its URI) are returned directly and done is
// never called; after that, the outcome reaches done from the "finished" handler only.
Result print_pdf_file(WebKitWebView* view, const std::filesystem::path& target, std::function<void(Result)> done) {
  // The print system takes a file URI, which must be absolute.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_error(error));

  GtkPrintSettings* settings = gtk_print_settings_new();
  // The file printer with pdf format and an output URI sends the print to the target file.
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(page, a4);
  gtk_paper_size_free(a4);
  // 20 mm on each side of A4 (210 x 297 mm) leaves 170 x 257 mm for the page.
  gtk_page_setup_set_top_margin(page, 20, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(page, 20, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(page, 20, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(page, 20, GTK_UNIT_MM);

  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, page);
  g_object_unref(settings);
  g_object_unref(page);

  auto* job = new PdfJob{std::move(done), {}};
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     // Only the message is recorded; answering waits for "finished". A missing
                     // message becomes "unknown error", so any failure leaves the text non-empty.
                     static_cast<PdfJob*>(data)->failure = error && error->message ? error->message : "unknown error";
                   }),
                   job);
  // "finished" comes last, also after "failed": the one place that answers.
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                     std::unique_ptr<PdfJob> job(static_cast<PdfJob*>(data));
                     if (job->failure.empty())
                       job->done({});
                     else
                       job->done(std::unexpected("PrintToPdf 失败：" + job->failure));
                     // Drops the reference from webkit_print_operation_new, so the operation lives
                     // until it has finished.
                     g_object_unref(op);
                   }),
                   job);
  webkit_print_operation_print(op);
  return {};
}

}  // namespace vdesk::shell::gtk
