#include "desktop/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "desktop/assets.hpp"
#include "desktop/config.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/events.hpp"
#include "desktop/protocol.hpp"
#include "desktop/live.hpp"
#include "desktop/state.hpp"
#include "desktop/paths.hpp"

namespace kestov::desktop {
namespace {

namespace stdfs = std::filesystem;

const std::string kOrigin = fmt::format("{}://kestov/", kScheme);

// Closures for the GLib main loop, run in the order posted from any thread. One source drains
// the whole queue, so answers keep their order whatever thread produced them.
class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue() {
    if (source_) g_source_remove(source_);
  }

  void post(std::function<void()> work) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
    // At the default priority, ahead of GTK's layout and drawing: a plain idle source waited
    // behind every frame, so an answer reached the page a frame or more late.
    if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard guard(queue->lock_);
      work.swap(queue->queue_);
      queue->source_ = 0;
    }
    for (auto& item : work) item();
    return G_SOURCE_REMOVE;
  }

  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  guint source_ = 0;
};

// A page call waiting for its answer. Released on the main thread, where the posted closure
// that holds the last reference runs or is dropped.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

Answer failure(std::string_view text) { return {false, nlohmann::json(text).dump()}; }

// Dialog options are read leniently: a missing or mistyped option takes its default.
std::string text_of(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto member = args.find(key);
  return member != args.end() && member->is_string() ? member->get<std::string>() : "";
}

bool flag_of(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return false;
  auto member = args.find(key);
  return member != args.end() && member->is_boolean() && member->get<bool>();
}

class Shell final : public Host {
 public:
  Shell(State& state, secrets::SecretStore& store, Runtime& runtime, const ShellOptions& options)
      : context_{state, *this, store, runtime.context(), &runtime.lane()}, options_(options) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override {
    if (script_context_) g_object_unref(script_context_);
    if (web_context_) g_object_unref(web_context_);
  }

  Result<int> run();

  void emit(std::string_view event, std::string payload) override {
    queue_.post([this, name = std::string(event), payload = std::move(payload)] {
      if (!view_ || !events_.listening(name)) return;
      const std::string script = fmt::format(
          "window.__KESTOV__ && window.__KESTOV__.deliver({}, {})", nlohmann::json(name).dump(),
          payload);
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  Result<stdfs::path> data_dir() override { return desktop::data_dir(); }
  std::optional<stdfs::path> executable() override { return desktop::executable(); }

 private:
  Result<void> build();
  void answer(const std::shared_ptr<PendingReply>& pending, const Answer& answer);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void dialog(std::string_view name, const nlohmann::json& args,
              const std::shared_ptr<PendingReply>& pending);
  Answer open_dialog(const nlohmann::json& args, bool save);
  Answer message_dialog(const nlohmann::json& args);
  void page_dialog(std::string_view name, const nlohmann::json& args,
                   const std::shared_ptr<PendingReply>& pending);
  void smoke_test();
  void finish_smoke(std::string result);

  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer self);
  static void on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self);

  Context context_;
  const ShellOptions& options_;
  Events events_;
  MainQueue queue_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // null once the window is gone: later answers are dropped
  WebKitWebContext* web_context_ = nullptr;
  // Held for the window's life: when the last reference to the page's script context goes,
  // WebKit tears down the script machine under it, only to build it again for the next call.
  JSCContext* script_context_ = nullptr;
  bool smoke_started_ = false;
  bool committed_ = false;
  bool drawn_ = false;
  // Wall-clock milliseconds at the steps of a start, reported by the smoke hook so a
  // benchmark can tell where the start's time goes, and printed as they happen when tracing.
  nlohmann::ordered_json marks_ = nlohmann::ordered_json::object();
  void mark(const char* step, std::int64_t at = g_get_real_time() / 1000) {
    marks_[step] = at;
    if (options_.trace) fmt::print(stderr, "kestov-desktop: {} at {} ms\n", step, at);
  }
};

void Shell::answer(const std::shared_ptr<PendingReply>& pending, const Answer& answer) {
  queue_.post([this, pending, text = message_text(answer)] {
    if (!view_) return;
    // By length: a detached body may hold NUL characters.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  });
}

void Shell::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!script_context_) script_context_ = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  gchar* raw = jsc_value_to_string(message);
  auto call = read_message(raw ? raw : "");
  g_free(raw);
  if (!call) {
    answer(pending, failure(error_text(call.error())));
    return;
  }
  route(context_, events_, std::move(*call), [this, pending](Answer a) { answer(pending, a); },
        [this, pending](std::string_view name, const tree::Node& args) {
          dialog(name, json::to_value(args), pending);
        });
}

void Shell::dialog(std::string_view name, const nlohmann::json& args,
                   const std::shared_ptr<PendingReply>& pending) {
  if (options_.automation) return page_dialog(name, args, pending);
  if (name == "plugin:dialog|message") return answer(pending, message_dialog(args));
  answer(pending, open_dialog(args, name == "plugin:dialog|save"));
}

// Under automation the boxes are the page's own, so a WebDriver client answers them with its
// alert commands: a chooser is a prompt whose text is the path, a message a confirm (the
// interface replaces the page's alert, never its confirm or prompt).
constexpr const char* kPageDialogScript = R"JS(
if (kind === 'open') { const path = prompt(message, fallback); return path ? path : null; }
const yes = confirm(message);
return buttons === 'OkCancel' && !yes ? 'Cancel' : 'Ok';
)JS";

void Shell::page_dialog(std::string_view name, const nlohmann::json& args,
                        const std::shared_ptr<PendingReply>& pending) {
  const bool message = name == "plugin:dialog|message";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "kind", "s", message ? "message" : "open");
  g_variant_dict_insert(&arguments, "message", "s",
                        text_of(args, message ? "message" : "title").c_str());
  g_variant_dict_insert(&arguments, "fallback", "s", text_of(args, "defaultPath").c_str());
  // Only texts and numbers cross into the page's function, so the buttons go as given.
  g_variant_dict_insert(&arguments, "buttons", "s", text_of(args, "buttons").c_str());
  struct Call { Shell* shell; std::shared_ptr<PendingReply> pending; };
  webkit_web_view_call_async_javascript_function(
      view_, kPageDialogScript, -1, g_variant_dict_end(&arguments), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        Answer reply{true, "null"};
        if (value && jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          reply.json = nlohmann::json(std::string(text)).dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace);
          g_free(text);
        } else if (!value) {
          reply = failure(error ? error->message : "the page did not answer");
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        call->shell->answer(call->pending, reply);
      },
      new Call{this, pending});
}

// A native chooser, modal over the window; the answer is one path, or null when cancelled.
Answer Shell::open_dialog(const nlohmann::json& args, bool save) {
  const bool directory = flag_of(args, "directory");
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(args, "title");
  if (title.empty()) title = save ? "Save" : "Open";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  const std::string path = text_of(args, "defaultPath");
  if (!path.empty()) {
    const stdfs::path given(path);
    std::error_code code;
    if (stdfs::is_directory(given, code)) {
      gtk_file_chooser_set_current_folder(files, given.c_str());
    } else if (save) {
      if (given.has_parent_path()) gtk_file_chooser_set_current_folder(files, given.parent_path().c_str());
      gtk_file_chooser_set_current_name(files, given.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(files, given.c_str());
    }
  }
  auto filters = args.is_object() ? args.find("filters") : args.end();
  if (filters != args.end() && filters->is_array()) {
    for (const auto& entry : *filters) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_of(entry, "name").c_str());
      if (auto extensions = entry.find("extensions"); extensions != entry.end() &&
                                                        extensions->is_array()) {
        for (const auto& extension : *extensions) {
          if (extension.is_string()) {
            gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
          }
        }
      }
      gtk_file_chooser_add_filter(files, filter);
    }
  }
  Answer answer{true, "null"};
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(files)) {
      answer.json = nlohmann::json(std::string(chosen)).dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
      g_free(chosen);
    }
  }
  g_object_unref(chooser);
  return answer;
}

// A native message box; answers the label of the button chosen ("Ok" or "Cancel"), and
// "Cancel" when an OK/Cancel box is closed.
Answer Shell::message_dialog(const nlohmann::json& args) {
  const std::string kind = text_of(args, "kind");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  const bool ask = text_of(args, "buttons") == "OkCancel";
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type,
                                          ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          text_of(args, "message").c_str());
  std::string title = text_of(args, "title");
  gtk_window_set_title(GTK_WINDOW(box), title.empty() ? std::string(kProductName).c_str()
                                                      : title.c_str());
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  const bool ok = response == GTK_RESPONSE_OK || (!ask && response != GTK_RESPONSE_CANCEL);
  return {true, ok ? R"("Ok")" : R"("Cancel")"};
}

// Serves the embedded interface. Only the app's own origin is answered; every answer carries
// the content security policy, so nothing the page did not bring can run or load.
void Shell::serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<assets::File> file;
  if (uri.starts_with(kOrigin)) file = assets::find(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = file->body.size();
  GBytes* bytes = g_bytes_new(file->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The view stays on the app's own pages. A link elsewhere opens in the user's browser (web
// addresses only); nothing else is followed.
gboolean Shell::decide(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("https://") || uri.starts_with("http://")) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      fmt::print(stderr, "could not open {}: {}\n", uri, error ? error->message : "unknown");
      if (error) g_error_free(error);
    }
  }
  return TRUE;
}

void Shell::on_message(WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Shell*>(self)->receive(message, reply);
}

void Shell::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    shell->committed_ = true;
    shell->mark("committed");
  }
  if (event != WEBKIT_LOAD_FINISHED || !shell->options_.smoke || shell->smoke_started_) return;
  shell->mark("finished");
  shell->smoke_started_ = true;
  shell->smoke_test();
}

// A WebDriver session drives the one window there is.
void Shell::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::automation_view), self);
}

WebKitWebView* Shell::automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->view_;
}

// The first time the window draws the view after the page came in: the pixels GTK hands the
// display from then on are the page's.
gboolean Shell::on_draw(GtkWidget*, cairo_t*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->committed_ && !shell->drawn_) {
    shell->drawn_ = true;
    shell->mark("drawn");
  }
  return FALSE;
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->view_ = nullptr;
  shell->window_ = nullptr;
  gtk_main_quit();
}

// The smoke test's page side: waits for the interface, then uses the bridge as the interface
// does, once for a command and once for an unknown name, and counts the starts.
constexpr const char* kSmokeScript = R"JS(
const root = document.getElementById('root');
for (let i = 0; i < 200 && !(window.__KESTOV__ && root.childElementCount); i++)
  await new Promise((resolve) => setTimeout(resolve, 50));
const cli = await window.__KESTOV__.invoke('cli_path', {});
let missing = '';
try { await window.__KESTOV__.invoke('no_such_command', {}); } catch (e) { missing = String(e); }
const count = Number(localStorage.getItem('kv.smoke') || '0') + 1;
localStorage.setItem('kv.smoke', String(count));
await document.fonts.ready;
// The policy header must keep the network out: an image from elsewhere is refused.
const refused = await new Promise((resolve) => {
  const timer = setTimeout(() => resolve(''), 10000);
  document.addEventListener('securitypolicyviolation', (e) => {
    clearTimeout(timer);
    resolve(e.effectiveDirective);
  }, { once: true });
  const probe = new Image();
  probe.src = 'http://127.0.0.1:9/probe.png';
});
const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
const nav = performance.getEntriesByType('navigation')[0];
return JSON.stringify({ href: location.href, title: document.title,
  page: { origin: Math.round(performance.timeOrigin),
          loaded: nav ? Math.round(performance.timeOrigin + nav.domContentLoadedEventEnd) : null,
          painted: paint ? Math.round(performance.timeOrigin + paint.startTime) : null },
  mounted: root.childElementCount > 0, cli, missing, count, refused,
  font: getComputedStyle(document.body).fontFamily,
  theme: document.documentElement.dataset.theme || '' });
)JS";

void Shell::smoke_test() {
  webkit_web_view_call_async_javascript_function(
      view_, kSmokeScript, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          gchar* raw = jsc_value_to_string(value);
          text = raw ? raw : "";
          g_free(raw);
          g_object_unref(value);
        } else {
          text = nlohmann::json{{"error", error ? error->message : "no result"}}.dump();
          if (error) g_error_free(error);
        }
        static_cast<Shell*>(self)->finish_smoke(std::move(text));
      },
      this);
}

void Shell::finish_smoke(std::string result) {
  const stdfs::path prefix = *options_.smoke;
  std::ofstream(prefix.string() + ".json") << result << "\n";
  std::ofstream(prefix.string() + ".marks.json") << marks_.dump() << "\n";
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        auto* shell = static_cast<Shell*>(self);
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface) {
          cairo_surface_write_to_png(surface, (shell->options_.smoke->string() + ".png").c_str());
          cairo_surface_destroy(surface);
        } else if (error) {
          fmt::print(stderr, "snapshot failed: {}\n", error->message);
          g_error_free(error);
        }
        if (shell->window_ && !shell->options_.smoke_hold) gtk_widget_destroy(shell->window_);
      },
      this);
}

Result<void> Shell::build() {
  mark("build");
  auto data = desktop::data_dir();
  if (!data) return fail(std::move(data).error());
  // The web view's own storage (local storage, caches) lives beside the cookie jars, so the
  // interface's settings outlive a restart.
  const std::string storage = (*data / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", storage.c_str(), "base-cache-directory",
      (*data / "webview-cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Shell::serve, this,
                                         nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Shell::on_automation), this);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kestov",
                   G_CALLBACK(&Shell::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestov",
                                                                         nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content,
                                       "is-controlled-by-automation", static_cast<gboolean>(options_.automation),
                                       nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The interface is flat boxes and text, which WebKit draws on the CPU as fast as it composites
  // them on the GPU; where only a software GL is at hand (a virtual display, a remote session),
  // accelerated compositing kept the drawn page from the screen for about a second and a half
  // after the page's own first paint. Automation sessions keep WebKit's default: without it the
  // WebDriver screenshot never answers.
  if (!options_.automation) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  mark("view");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::decide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load), this);
  if (options_.trace || options_.smoke) {
    g_signal_connect_after(view_, "draw", G_CALLBACK(&Shell::on_draw), this);
  }
  // The load starts the web process, the longest step of the start (its own libraries take it
  // about as long to load as ours took us), so it goes first: the process loads them and the
  // page while GTK builds, maps and draws the window.
  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
  mark("loading");

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry minimum{};
  minimum.min_width = kWindowMinWidth;
  minimum.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window_, std::string(kWindowLabel).c_str());
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  mark("shown");
  return {};
}

Result<int> Shell::run() {
  if (options_.began_ms) mark("main", options_.began_ms);
  mark("run");
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error::message("cannot open the display"));
  mark("gtk");
  g_set_prgname(std::string(kIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (auto built = build(); !built) return fail(std::move(built).error());
  gtk_main();
  return 0;
}

}  // namespace

void prepare_shell(const ShellOptions& options) {
  // When GDK opens the display it sets up GLX to pick the visuals GL could draw to, which loads
  // and starts the GL driver: most of gtk_init's time (70 of 80 ms on an idle machine). Nothing
  // in the window draws with GDK's GL: the view paints on the CPU, and only an automation
  // session keeps WebKit's compositing, which hands GDK GL textures. The visuals GDK picks
  // without it draw the same pixels. A GDK_GL the user set stands.
  if (!options.automation) g_setenv("GDK_GL", "disable", FALSE);
}

Result<int> run_shell(State& state, secrets::SecretStore& store, Runtime& runtime,
                      const ShellOptions& options) {
  Shell shell(state, store, runtime, options);
  auto status = shell.run();
  // Live syncs emit to the shell from threads of their own: ended while it still stands.
  end_live(state.live);
  // Tasks still running may post answers; they must not outlive the shell's queue.
  runtime.stop();
  return status;
}

}  // namespace kestov::desktop
