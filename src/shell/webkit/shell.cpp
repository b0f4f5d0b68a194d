#include "shell/webkit/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "application/setup.hpp"
#include "log/log.hpp"
#include "platform/headless_shell.hpp"
#include "shell/page_protocol.hpp"

namespace quillbay {

namespace {

// Runs `function` on the main thread, always later: from the main thread as
// well as from any other.
void post_to_main(std::function<void()> function) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(function)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A page invocation waiting for its answer. Created and finished on the
// main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

struct Shell {
  GeneratedContext context;
  SetupHook setup;
  bool automation = false;
  StartupObserver observer;
  std::shared_ptr<ShellHandle> handle;
  std::unique_ptr<CommandRouter> router;
  const WindowConfig* window_config = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool mapped = false;
  bool loaded = false;
  bool answered = false;

  void milestone(bool& seen, std::string_view name) {
    if (seen) return;
    seen = true;
    if (observer) observer(name);
  }

  // Main thread.
  void deliver(const std::string& event, const std::string& payload) {
    if (view == nullptr) return;
    for (const auto handler : router->listeners().handlers(event)) {
      const std::string script = event_delivery_script(handler, payload);
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // Main thread.
  void finish(PendingReply* pending, const Result<std::string>& result) {
    if (result) {
      JSCValue* value = jsc_value_new_from_json(pending->context, result->c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, "The command's answer is not JSON.");
      }
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    milestone(answered, "first command answered");
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The answer may come from any thread, once; the reply is finished on the
  // main thread.
  auto slot = std::make_shared<std::atomic<PendingReply*>>(pending);
  CommandAnswer answer = [shell, slot](Result<std::string> result) {
    PendingReply* taken = slot->exchange(nullptr);
    if (taken == nullptr) return;
    post_to_main([shell, taken, result = std::move(result)] { shell->finish(taken, result); });
  };

  gchar* text = jsc_value_to_json(value, 0);
  auto message = read_page_message(text != nullptr ? text : "");
  g_free(text);
  if (!message) {
    answer(failure(message.error()));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(shell->view);
  const Caller caller{shell->window_config->label, shell->window_config->label, origin_of(uri != nullptr ? uri : "")};
  shell->router->route(std::move(*message), caller, std::move(answer));
  return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response =
      answer_page_request(*shell->context.assets, shell->context.config.security.policy, path != nullptr ? path : "");
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
  // With headers of our own, the content type must be among them too, or
  // scripts and style sheets are not applied.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the page's own origin may be shown; no new windows. A file dropped
// onto the view asks to navigate to it, and is refused here too.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && origin_of(uri) == PageOrigin::local) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // A new document has no subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) shell->router->listeners().clear();
  if (event == WEBKIT_LOAD_FINISHED) shell->milestone(shell->loaded, "page loaded");
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const PackageInfo& package = shell->context.package_info;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, package.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                      static_cast<guint64>(package.version.minor),
                                      static_cast<guint64>(package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

WebKitWebView* create_view(Shell& shell) {
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, std::string(page_scheme).c_str(), on_page_request, &shell,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        std::string(page_scheme).c_str());
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + message_handler_name).c_str(),
                   G_CALLBACK(on_script_message), &shell);
  const std::string entry(entry_object_script());
  WebKitUserScript* script = webkit_user_script_new(entry.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", shell.automation, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  // window.close(), and the end of an automation session.
  g_signal_connect_swapped(view, "close", G_CALLBACK(+[](Shell* s) {
                             if (s->window != nullptr) gtk_widget_destroy(s->window);
                           }),
                           &shell);
  return view;
}

void open_window(Shell& shell, GtkApplication* app) {
  const WindowConfig& config = *shell.window_config;
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  shell.window = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = config.max_width.value_or(G_MAXINT);
    hints.max_height = config.max_height.value_or(G_MAXINT);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);

  const WindowIcon& icon = shell.context.default_window_icon;
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_default_icon(pixbuf);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);

  shell.view = create_view(shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect_swapped(window, "map-event", G_CALLBACK(+[](Shell* s) -> gboolean {
                             s->milestone(s->mapped, "window mapped");
                             return FALSE;
                           }),
                           &shell);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](Shell* s) {
                             s->view = nullptr;
                             s->window = nullptr;
                           }),
                           &shell);

  const std::string page = std::string(page_origin_text) + "/" + config.page;
  webkit_web_view_load_uri(shell.view, page.c_str());
  if (config.visible) gtk_widget_show_all(shell.window);
  if (config.visible && config.focus) gtk_window_present(window);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) return;
  if (shell->setup) {
    if (auto done = shell->setup(shell->handle); !done) {
      log::preformatted.error(setup_failure_text(done.error()));
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  open_window(*shell, app);
}

}  // namespace

ShellBuilder& ShellBuilder::facility(Facility facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::allow_automation() {
  automation_ = true;
  return *this;
}

ShellBuilder& ShellBuilder::observe_startup(StartupObserver observer) {
  observer_ = std::move(observer);
  return *this;
}

VoidResult ShellBuilder::run(GeneratedContext context) {
  if (context.config.windows.empty()) return failure("The configuration has no window.");
  // The page is painted on the CPU (and still composited by WebKit). It is a
  // small form that changes a few times a second at most, and without a GPU
  // (a virtual machine, a remote desktop) painting through GL means Mesa's
  // software renderer: ~2.5 times the CPU and ~80 MiB more per window, taken
  // from the transfers. Set in the environment, the variable is left as it is;
  // the web processes inherit it. No other thread runs yet.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return failure("Could not open the display.");

  Shell shell;
  shell.context = std::move(context);
  shell.setup = std::move(setup_);
  shell.automation = automation_;
  shell.observer = std::move(observer_);
  shell.window_config = &shell.context.config.windows.front();
  // Events from any thread reach the page on the main thread.
  shell.handle = std::make_shared<HeadlessShellHandle>(
      [&shell](const std::string& event, const nlohmann::ordered_json& payload) -> VoidResult {
        auto text = script_safe_json(payload);
        if (!text) return failure(text.error());
        post_to_main([&shell, event, text = std::move(*text)] { shell.deliver(event, text); });
        return {};
      });
  InvokeHandler invoke = invoke_ ? std::move(invoke_) : InvokeHandler([](Invocation invocation) {
    invocation.answer(failure(command_not_found_message(invocation.command)));
  });
  shell.router = std::make_unique<CommandRouter>(shell.context.authority, std::move(invoke), shell.handle);
  for (const auto& facility : facilities_) shell.router->add_facility(facility);

  g_set_prgname(shell.context.package_info.package_name.c_str());
  g_set_application_name(shell.context.config.product_name.c_str());
  GtkApplication* app = gtk_application_new(shell.context.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  if (status != 0) return failure("The event loop ended with status " + std::to_string(status) + ".");
  return {};
}

}  // namespace quillbay
