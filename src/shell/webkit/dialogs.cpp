#include <gtk/gtk.h>

#include <memory>

#include "shell/webkit/shell.hpp"

namespace quillbay {

namespace {

struct DialogCall {
  CommandAnswer answer;
  bool multiple = false;
};

// The chosen paths as texts (a name that is not UTF-8 shown with
// replacement characters).
nlohmann::json chosen_paths(GtkFileChooser* chooser) {
  nlohmann::json paths = nlohmann::json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    gchar* text = g_filename_display_name(static_cast<const gchar*>(item->data));
    paths.push_back(text);
    g_free(text);
  }
  g_slist_free_full(files, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    nlohmann::json paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    if (call->multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = std::move(paths.front());
    }
  }
  g_object_unref(dialog);
  call->answer(answer.dump());
}

// dialog.open {multiple, directory}: null on cancel; with `multiple` a list
// of paths, otherwise one path; `directory` chooses one folder.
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
  auto* call = new DialogCall{std::move(answer), *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Facility native_dialog_facility() { return Facility{"dialog", {{"open", open_dialog}}}; }

}  // namespace quillbay
