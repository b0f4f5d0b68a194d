#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/dialog_answer.hpp"
#include "shell/webkit/shell.hpp"

namespace quillbay {

namespace {

struct DialogCall {
  CommandAnswer answer;
  bool multiple = false;
  bool directory = false;
};

// The chosen paths as the system gave them, bytes and all.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next)
    paths.emplace_back(static_cast<const char*>(item->data));
  g_slist_free_full(files, g_free);
  return paths;
}

// Tells the user, over the main window, of the paths the page was not given.
void show_refusal(GtkWindow* parent, const std::string& message) {
  GtkWidget* box =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Invalid File Name");
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  DialogAnswer chosen{nullptr, {}};
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen = dialog_answer(chosen_paths(GTK_FILE_CHOOSER(dialog)), call->multiple, call->directory);
  }
  GtkWindow* parent = gtk_native_dialog_get_transient_for(dialog);
  if (!chosen.refused_message.empty()) show_refusal(parent, chosen.refused_message);
  g_object_unref(dialog);
  call->answer(chosen.answer.dump());
}

// dialog.open {multiple, directory}: null on cancel; with `multiple` a list
// of paths, otherwise one path; `directory` chooses one folder. Paths that
// are not UTF-8 are left out, and a message box names them.
void open_dialog(const nlohmann::json& arguments, CommandAnswer answer) {
  const FacilityArguments read(arguments, "dialog.open");
  auto multiple = read.flag("multiple", false);
  if (!multiple) return answer(failure(multiple.error()));
  auto directory = read.flag("directory", false);
  if (!directory) return answer(failure(directory.error()));

  const char* title = *directory ? "Select Folder" : *multiple ? "Open Files" : "Open File";
  GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(g_application_get_default()));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, parent, *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple && !*directory);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{std::move(answer), *multiple, *directory};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Facility native_dialog_facility() { return Facility{"dialog", {{"open", open_dialog}}}; }

}  // namespace quillbay
