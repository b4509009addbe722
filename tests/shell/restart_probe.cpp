// Started by the restart test: records its pid in $PROBE_FILE, and on its first
// start asks for a restart from the page; on the second start it exits with 0.

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "shell/framework_plugins.h"
#include "harness.h"

using namespace voxhaven;

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* file = std::getenv("PROBE_FILE");
  if (!file) return 2;
  int starts = 0;
  {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) ++starts;
  }
  std::ofstream(file, std::ios::app) << getpid() << "\n";
  if (starts > 0) return 0;

  static testing::FixturePage page;
  AppBuilder builder;
  builder.plugin(process_plugin());
  auto loaded = testing::open_shell(std::move(builder), build_manifest(page.asset_set()));
  if (!loaded.view) return 3;
  nlohmann::json answer = testing::run_js(
      loaded.view,
      "try { await window.__VOXHAVEN__.invoke('plugin:process|restart'); return 'returned'; }"
      " catch (e) { return e; }");
  std::ofstream(file, std::ios::app) << "restart did not happen: " << answer.dump() << "\n";
  return 4;
}
