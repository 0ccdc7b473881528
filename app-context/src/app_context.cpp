/*
 * Builds the application context from the compiled-in constants on a dedicated thread with an 8
 * MiB stack. The creation thread runs build_app_context through app_context_thread_main and leaves
 * its result in a job record on the caller's stack. The caller then gets either the context or an
 * error value. create_app_context_or_exit turns that error into a message line and exit code 101.
 */
#include "varnimoth/app_context/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

namespace varnimoth::app_context {

AppContext build_app_context(const AssetDescriptor& assets) {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  // The parts are written out by hand and must agree with kDevUrl: scheme "http", host
  // "localhost", port 9380, path "/".
  config.dev_url = Url{std::string(kDevUrl), "http", "localhost", 9380, "/"};
  config.frontend_dist = std::string(kFrontendDist);
  config.bundle = BundleConfig{true, {"icons/icon.icns", "icons/icon.ico", "icons/icon.png"}};

  // The version 0.1.0 is given as numbers matching kVersion, and the package's name field takes
  // the product name.
  AppPackageInfo package{std::string(kProductName), SemanticVersion{0, 1, 0, "", ""}, std::string(kAuthors),
                         std::string(kDescription), std::string(kPackageName)};

  // No app icon, tray icon or plugin scripts are set. The asset table keeps its own copy of the
  // descriptor, so the caller's descriptor need not outlive the context.
  return AppContext{std::move(config), AssetTable(assets), default_window_icon(),   std::nullopt,
                    std::nullopt,      std::move(package), build_permission_data(), std::nullopt};
}

AppContext app_context_thread_main(const AssetDescriptor& assets) { return build_app_context(assets); }

namespace {

// Shared by the caller and the creation thread. The caller reads result only after
// run_on_thread_with_stack has waited for the thread, and an empty result means the build threw.
struct ThreadJob {
  const AssetDescriptor* assets;
  std::optional<AppContext> result;
};

void context_thread_body(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.emplace(app_context_thread_main(*job->assets));
  } catch (const std::bad_alloc&) {
    throw;  // out of memory ends the process, as any allocation failure does
  } catch (...) {
    // Any other exception leaves the result empty, which start_app_context_thread reports as
    // build_failed.
    job->result.reset();
  }
}

}  // namespace

std::expected<AppContext, ContextStartError> start_app_context_thread(const AssetDescriptor& assets) {
  ThreadJob job{&assets, std::nullopt};
  const auto started = run_on_thread_with_stack(kContextThreadStackBytes, context_thread_body, &job);
  // A thread that never started is reported before the result is looked at, because in that case
  // the result is still the nullopt it began as.
  if (!started)
    return std::unexpected(ContextStartError{ContextStartError::Kind::thread_not_started,
                                             "unable to create thread with 8MiB stack: " + started.error()});
  if (!job.result)
    return std::unexpected(ContextStartError{ContextStartError::Kind::build_failed,
                                             "the generated application context failed during its creation"});
  return std::move(*job.result);
}

AppContext create_app_context_or_exit(const AssetDescriptor& assets) {
  auto context = start_app_context_thread(assets);
  if (!context) {
    const std::string line = context.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The message line is pushed out before std::exit ends the process with code 101.
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*context);
}

}  // namespace varnimoth::app_context
