// The dialogs: GtkMessageDialog for the message and the question, the native
// file chooser (a portal where the desktop has one) for the folder picker.
#include "app/platform/gtk/backend.h"

namespace tarnel::platform::gtk {

namespace {

class GtkDialogs final : public Dialogs {
 public:
  void error(Window* owner, const std::string& title, const std::string& instruction,
             const std::string& content) override {
    run_message(owner, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, instruction, content);
  }

  bool confirm(Window* owner, const std::string& title, const std::string& instruction,
               const std::string& content) override {
    return run_message(owner, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, title, instruction, content) ==
           GTK_RESPONSE_YES;
  }

  std::optional<std::filesystem::path> pick_folder(Window* owner, const std::string& title) override {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                           gtk_window_of(owner), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                           "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(fc), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(fc), TRUE);
    // It opens in the home folder rather than in "Recent", where no folder can be chosen.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), g_get_home_dir());
    std::optional<std::filesystem::path> picked;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(fc))) {
        if (*f) picked = std::filesystem::path(f);
        g_free(f);
      }
    }
    g_object_unref(fc);
    return picked;
  }

 private:
  static int run_message(Window* owner, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                         const std::string& instruction, const std::string& content) {
    GtkWidget* d = gtk_message_dialog_new(gtk_window_of(owner), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, buttons, "%s", instruction.c_str());
    if (!content.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", content.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // Yes is the default button, as Windows makes the first one.
    if (buttons == GTK_BUTTONS_YES_NO) gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
    int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return r;
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace tarnel::platform::gtk
