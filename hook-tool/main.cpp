// skerrit: the hook tool the agent runs inside each pane.
#include "hook-tool/HookTool.hpp"

int main(int argc, char** argv) {
  return skerrit::hookToolMain(argc, argv);
}
