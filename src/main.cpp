#include <cstdio>

int main() {
  std::puts("Nadrel Bridge 0.1.1 - Nadrel Halvo for your existing cameras");
  return 0;
}
