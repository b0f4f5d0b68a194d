#include "shell/webkit/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "application/setup.hpp"
#include "commands/dispatcher.hpp"
#include "log/log.hpp"

namespace quillbay {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void stop(std::string_view failure, int status) {
  log::application.error(failure);
  std::fflush(stdout);
  std::_Exit(status);
}

struct ContextJob {
  const EmbeddedAssetTable* page;
  const std::function<void()>* fault;
  std::optional<GeneratedContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "shell-context");
  try {
    if (*job->fault) (*job->fault)();
    job->context.emplace(create_shell_context(*job->page));
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (...) {
    // Ended abnormally: no context.
  }
  return nullptr;
}

GeneratedContext generated_context(const EmbeddedAssetTable& page, const std::function<void()>& fault) {
  ContextJob job{&page, &fault, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_thread_stack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created), 101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) stop("the generated application context failed during its creation", 101);
  return std::move(*job.context);
}

}  // namespace

void run() { run(RunOptions{}); }

void run(RunOptions options) {
  ShellBuilder builder;
  builder.facility(native_dialog_facility());
  // Kept past the event loop, for what the program does at its end.
  std::shared_ptr<ShellHandle> handle;
  builder.setup([&handle](std::shared_ptr<ShellHandle> shell) {
    handle = shell;
    return setup_application(std::move(shell));
  });
  builder.invoke_handler(options.invoke ? std::move(options.invoke) : InvokeHandler(handle_invocation));
  if (options.automation) builder.allow_automation();
  if (options.observer) builder.observe_startup(std::move(options.observer));

  GeneratedContext context =
      generated_context(options.page != nullptr ? *options.page : embedded_page_table(), options.context_fault);

  auto ran = builder.run(std::move(context));
  if (handle) end_application(*handle);
  if (!ran) {
    stop("running the application failed: " + ran.error(), 1);
  }
}

}  // namespace quillbay
