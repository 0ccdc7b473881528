// Driving a page of the GTK shell from a test on the main thread: pumping the
// loop until something holds, and running script in the page.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "gui/shell/shell.h"

namespace gtk_page {

using namespace vdesk;

// Generous: a loaded machine can take long to start web processes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, std::chrono::seconds(60));
}

// Runs an async function body in the window's top page; its result as JSON,
// or "error: " and the message. A call that meets a navigation can lose its
// reply, so the wait is bounded and the result slot outlives this call.
inline std::string call_js(shell::Window& window, const std::string& body,
                           std::chrono::seconds limit = std::chrono::seconds(90)) {
  struct Out {
    bool done = false;
    std::string text;
  };
  auto out = std::make_shared<Out>();
  window.with_webview([&](shell::NativeWebview native) {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(native.handle), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
          Out& out = **held;
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            out.text = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            out.text = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          out.done = true;
        },
        new std::shared_ptr<Out>(out));
  });
  if (!pump_until([&] { return out->done; }, limit)) return "error: no result";
  return out->text;
}

inline std::string js_string(const std::string& json_text) {
  const auto v = vdesk::json::parse(json_text);
  return v && v->is_string() ? v->string : json_text;
}

inline bool wait_for_page(shell::Window& window, const std::string& ready_expression) {
  return pump_until(
      [&] { return call_js(window, "return !!(" + ready_expression + ");", std::chrono::seconds(5)) == "true"; });
}

}  // namespace gtk_page
