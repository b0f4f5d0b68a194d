// quillbay-under-test: the product's shell for the window tests and the
// start-up benchmark. Options (the product takes none):
//   --automation             let WebKitWebDriver drive the window
//   --fixture-page           serve the policy fixture page instead of the product's
//   --fail-context-creation  fault on the context-creation thread
//   --startup-report         print "startup: <milestone>" lines as start-up goes on
// and one application command of its own, test_emit {events: [{event,
// payload}]}, which emits each event from another thread in order.

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "shell/support/fixture_page.hpp"
#include "shell/webkit/run.hpp"

namespace {

void test_emit(quillbay::Invocation invocation) {
  const auto& events = invocation.arguments["events"];
  if (!events.is_array()) return invocation.answer(quillbay::failure("test_emit needs a list of events"));
  std::thread([&] {
    for (const auto& item : events) {
      auto emitted = invocation.shell->emit(item.value("event", ""), nlohmann::ordered_json(item["payload"]));
      if (!emitted) std::fprintf(stderr, "test_emit: %s\n", emitted.error().c_str());
    }
  }).join();
  invocation.answer(std::string("null"));
}

}  // namespace

int main(int argc, char** argv) {
  quillbay::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--automation") {
      options.automation = true;
    } else if (option == "--fixture-page") {
      options.page = &quillbay::fixture_page_table();
    } else if (option == "--fail-context-creation") {
      options.context_fault = [] { throw std::runtime_error("fault injected by --fail-context-creation"); };
    } else if (option == "--startup-report") {
      options.observer = [](std::string_view milestone) {
        std::printf("startup: %.*s\n", static_cast<int>(milestone.size()), milestone.data());
        std::fflush(stdout);
      };
    } else {
      std::fprintf(stderr, "quillbay-under-test: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  options.invoke = [](quillbay::Invocation invocation) {
    if (invocation.command == "test_emit") return test_emit(std::move(invocation));
    quillbay::handle_invocation(std::move(invocation));
  };
  quillbay::run(std::move(options));
}
