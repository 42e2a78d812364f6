#include <windows.h>

#include "build_config.h"
#include "foundation/text_utils.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  writeOut(std::string(build_config::officialDomain) + "\n");
  return 0;
}
