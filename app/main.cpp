#include "AppFolder.h"

#include <cstdio>

int main() {
  std::printf("Tarvelo v1.2 - %s\n", AppFolder().c_str());
  return 0;
}
