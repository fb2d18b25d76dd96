#include "core/MLog.h"

int main(int argc, char** argv) {
  HVLOG_INFO("Halvane started with {} arguments", argc - 1);
  return 0;
}
