#include "run_driver.h"

#include <stdlib.h>

int RunDriver(const char*, char* rootFolderName) {
  free(rootFolderName);
  return 1;
}
