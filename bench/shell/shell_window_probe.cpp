// The program's own window: the shell with the program's manifest and page, hidden
// and shown the way the tray and the close request do it.

#include <gtk/gtk.h>

#include "shell/manifest.h"
#include "platform/gtk/shell.h"
#include "probe_control.h"

using namespace voxhaven;

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  auto shell = gtk::Shell::create(AppBuilder{}, generated_context(), {});
  if (!shell->open()) return 1;
  bench::watch_load(shell->web_view("main"));
  bench::obey_stdin({[&] { (void)shell->get_window("main")->hide(); },
                     [&] { (void)shell->get_window("main")->show(); }, [&] { shell->exit(0); }});
  auto ran = shell->run();
  return ran ? *ran : 1;
}
