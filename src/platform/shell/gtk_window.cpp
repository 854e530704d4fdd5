/*
 * Runs the GTK window with its web view and lets other threads use it. runWindow builds the
 * window, opens the shared MainThread, runs the loop and closes the MainThread when the loop ends.
 * Dialogs, clipboard reads and sizing from other threads hand a function to MainThread::run, which
 * blocks the caller until the loop has executed it or the window closes. Navigations pass through
 * onDecidePolicy, which keeps the page in the view and sends accepted outside addresses to the
 * desktop. The exported table at the end is how the program reaches these functions.
 */
#include "platform/shell/gtk_window.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "logger/logger.h"
#include "platform/shell/window_module.h"

namespace quorvel::shell {
namespace {

// Runs fn on the GTK main thread and waits for it. Once the window is gone, waiting calls
// are released with cancelled results, so no bridge thread hangs at shutdown.
class MainThread {
 public:
  template <class R>
  R run(std::function<R()> fn, R cancelled) {
    struct Call {
      std::function<R()> fn;
      R result;
      bool done = false;
      MainThread* owner;
    };
    auto call = std::make_shared<Call>(Call{std::move(fn), cancelled, false, this});
    {
      std::lock_guard lock(mu_);
      // Without a running loop nothing would take the call, so it is cancelled before it is
      // queued.
      if (closed_) return cancelled;
      ++pending_;
    }
    auto* holder = new std::shared_ptr<Call>(call);
    // mu_ must be free here: if the caller already owns the main context, GLib runs the lambda
    // before this call returns, and the lambda takes mu_ itself.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          // A reference of its own keeps the Call alive to the end of the lambda, since the waiter
          // may delete the holder as soon as mu_ is released.
          auto c = *static_cast<std::shared_ptr<Call>*>(p);
          // Runs without mu_: a modal dialog can stay open for minutes, and new calls and close()
          // need the lock meanwhile.
          R r = c->fn();
          std::lock_guard lock(c->owner->mu_);
          c->result = std::move(r);
          c->done = true;
          c->owner->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        holder);
    // The holder is freed with the source; g_main_context_invoke has no destroy notify in
    // this form, so free it once the call finished or the loop ended.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return call->done || closed_; });
    --pending_;
    // A result that arrived before the close is still delivered, even if closed_ is set by now.
    R out = call->done ? std::move(call->result) : cancelled;
    if (call->done) delete holder;
    return out;
  }

  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards closed_, pending_ and every Call's result/done
  std::condition_variable cv_;
  bool closed_ = true;  // until the window's loop runs
  int pending_ = 0;
};

void addFilters(GtkFileChooser* chooser, const std::vector<app::DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // A pattern such as "*.pdf;*.xml" becomes two patterns of one filter; empty pieces, as in
    // "*.pdf;;", are skipped.
    std::stringstream ss(f.pattern);
    std::string pat;
    while (std::getline(ss, pat, ';')) {
      if (!pat.empty()) gtk_file_filter_add_pattern(filter, pat.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Dialogs give an empty result both when the user cancels and when the window is gone, so a caller
// cannot tell the two apart.
class GtkShell final : public app::Shell {
 public:
  GtkShell(GtkWindow* window, MainThread& main) : window_(window), main_(main) {}

  Result<std::string> selectSaveFile(const std::string& title, const std::string& defaultName,
                                     const std::vector<app::DialogFilter>& filters) override {
    return main_.run<std::string>(
        [&]() -> std::string {
          GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                "_Speichern", "_Abbrechen");
          GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
          gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
          std::string dir = app::userDownloadDir();
          if (!dir.empty()) gtk_file_chooser_set_current_folder(fc, dir.c_str());
          gtk_file_chooser_set_current_name(fc, defaultName.c_str());
          addFilters(fc, filters);
          std::string out;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(fc)) {
              out = name;
              g_free(name);
            }
          }
          // A native chooser is a plain object and not a widget, so it is released by unref, not
          // by gtk_widget_destroy.
          g_object_unref(d);
          return out;
        },
        std::string());
  }

  Result<std::vector<std::string>> selectOpenFiles(const std::string& title,
                                                   const std::vector<app::DialogFilter>& filters,
                                                   bool multiple) override {
    return main_.run<std::vector<std::string>>(
        [&]() -> std::vector<std::string> {
          GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                "_Öffnen", "_Abbrechen");
          GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
          gtk_file_chooser_set_select_multiple(fc, multiple);
          addFilters(fc, filters);
          std::vector<std::string> out;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(fc);
            // The list and its strings belong to the caller: each string is freed after copying,
            // the list after the loop.
            for (GSList* n = names; n; n = n->next) {
              out.emplace_back(static_cast<char*>(n->data));
              g_free(n->data);
            }
            g_slist_free(names);
          }
          g_object_unref(d);
          return out;
        },
        {});
  }

  void showMessage(app::MessageKind kind, const std::string& title, const std::string& message) override {
    main_.run<bool>(
        [&] {
          // The texts go through "%s" because GTK takes a printf format here; a percent sign in a
          // title would otherwise be read as a directive.
          GtkWidget* d = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL,
                                                kind == app::MessageKind::Info ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", title.c_str());
          gtk_window_set_title(GTK_WINDOW(d), title.c_str());
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
          gtk_dialog_run(GTK_DIALOG(d));
          gtk_widget_destroy(d);
          return true;
        },
        false);
  }

  void applyWindowSize(const std::string& size) override {
    // Called on the main thread by startup and from bridge threads by the facade.
    auto apply = [this, size] {
      // "fullscreen" maximizes the window. The other sizes leave the maximized state before
      // resizing, and an unknown name gets 1024 x 768.
      if (size == "fullscreen") {
        gtk_window_maximize(window_);
      } else {
        gtk_window_unmaximize(window_);
        if (size == "large") {
          gtk_window_resize(window_, 1440, 900);
        } else {
          gtk_window_resize(window_, 1024, 768);
        }
      }
      return true;
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      apply();
    } else {
      main_.run<bool>(apply, false);
    }
  }

 private:
  GtkWindow* window_;
  MainThread& main_;
};

// The one GTK main loop of the process.
MainThread& mainThread() {
  // Shared by the window and the clipboard readers. It starts closed, so a read before the first
  // window returns empty text.
  static MainThread m;
  return m;
}

class GtkClipboardReader final : public ClipboardReader {
 public:
  Result<std::string> readText() override {
    return mainThread().run<std::string>(
        [] {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          // Dispatches main loop events until the clipboard's owner answers; null means there is
          // no text to be had.
          gchar* text = gtk_clipboard_wait_for_text(cb);
          std::string out = text ? text : "";
          g_free(text);
          return out;
        },
        std::string());
  }
};

struct WindowState {
  const WindowSettings* settings;
};

// With an origin on port 4000, an address on port 40001 begins with the same characters but must
// not match. So the origin has to be the whole URI or be followed by "/" or "?".
bool sameOrigin(const std::string& uri, const std::string& origin) {
  return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?");
}

// The window shows the page and nothing else of its origin: a navigation to a media, tile
// or proxy address would replace the page with data and leave no way back.
bool isPage(const std::string& uri, const std::string& origin) {
  // The URI must begin with the origin, which the caller checks first; substr throws when the URI
  // is shorter. The origin followed by "/index.html?x=1#top" leaves "/index.html", a page, while
  // "/tiles/3" is none.
  std::string rest = uri.substr(origin.size());
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  return path.empty() || path == "/" || path == "/index.html";
}

void openOutside(const std::string& uri) {
  if (!isOutsideWebAddress(uri)) {
    log::warn("[Shell] refused to open address", {{"scheme", uri.substr(0, uri.find(':'))}});
    return;
  }
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    log::warn("[Shell] xdg-open failed", {{"err", err ? err->message : "unknown"}});
    if (err) g_error_free(err);
  }
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // FALSE leaves the decision to WebKit's default handling; TRUE says it was settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* state = static_cast<WindowState*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool inside = sameOrigin(uri, state->settings->origin);
  // about:srcdoc: the sandboxed frames of plug-in workspaces, whose content the page writes.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      ((inside && isPage(uri, state->settings->origin)) || uri == "about:blank" || uri == "about:srcdoc")) {
    return FALSE;
  }
  // From here on the view loads nothing. An address of the own origin, such as a media file or the
  // page in a new window, is dropped; others go to openOutside, which still checks the scheme.
  webkit_policy_decision_ignore(decision);
  if (!inside) openOutside(uri);
  return TRUE;
}

// The page asks for the position only when the user presses "Standort nutzen" in the
// tour planner; every other permission is denied.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

std::shared_ptr<ClipboardReader> gtkClipboardReader() { return std::make_shared<GtkClipboardReader>(); }

bool isOutsideWebAddress(const std::string& url) {
  auto lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:") ||
         lower.starts_with("tel:");
}

void quitWindow() {
  // g_idle_add is safe from any thread; the loop runs the quit on the main thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        // gtk_main_quit belongs inside a running gtk_main, which a level above 0 shows.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

Status runWindow(const WindowSettings& settings, const std::function<void(app::Shell&)>& onReady) {
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  std::string dataDir = (settings.profileDir / "data").string();
  std::string cacheDir = (settings.profileDir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, as the view does to the context, so the
  // local ones are dropped.
  g_object_unref(manager);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  WebKitSettings* ws = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  // GdkRGBA wants 0 to 1: a red of 27 becomes 27 / 255, about 0.106. Alpha already has that range.
  GdkRGBA bg{settings.bgRed / 255.0, settings.bgGreen / 255.0, settings.bgBlue / 255.0, settings.bgAlpha};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);

  WindowState state{&settings};
  // Connected before the first load, so the start page passes the same check.
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), settings.startUrl.c_str());
  gtk_widget_show_all(window);

  MainThread& main = mainThread();
  main.open();
  GtkShell shell(GTK_WINDOW(window), main);
  // From inside the loop, so the start-up callback may already size the window.
  struct Ready {
    const std::function<void(app::Shell&)>* fn;
    GtkShell* shell;
  } ready{&onReady, &shell};
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Ready*>(p);
        (*r->fn)(*r->shell);
        return G_SOURCE_REMOVE;
      },
      &ready);

  // SIGINT/SIGTERM close the window like the user would, so the program ends cleanly.
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  // GLib dispatches these from the main loop and not inside the signal handler, so the callback
  // may call GTK.
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);

  gtk_main();
  // Releases the threads still waiting in run(), which this loop no longer serves.
  main.close();
  return {};
}

}  // namespace quorvel::shell

// The module's one export: its functions for the program that loaded it.
extern "C" __attribute__((visibility("default"))) const quorvel::shell::WindowModule* quorvel_window_module() {
  // The order must follow the fields of WindowModule. The static table stays valid as long as the
  // module is loaded.
  static const quorvel::shell::WindowModule table{&quorvel::shell::runWindow, &quorvel::shell::gtkClipboardReader,
                                                  &quorvel::shell::quitWindow};
  return &table;
}
