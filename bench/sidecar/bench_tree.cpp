// A process tree for the tree-stop benchmark: BENCH_TREE_SIZE processes in all (this one
// included), three children per process, breadth first; the last BENCH_TREE_STUBBORN of them (the
// deepest) ignore SIGTERM. Each process waits to be ended.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  const char* size_text = std::getenv("BENCH_TREE_SIZE");
  const char* stubborn_text = std::getenv("BENCH_TREE_STUBBORN");
  const int size = size_text ? std::atoi(size_text) : 50;
  const int stubborn = stubborn_text ? std::atoi(stubborn_text) : 0;
  int index = 0;
  for (int child = 1; child <= 3; ++child) {
    const int c = 3 * index + child;
    if (c >= size) break;
    if (::fork() == 0) {
      // The child takes its place in the tree and forks its own children.
      index = c;
      child = 0;
    }
  }
  if (index >= size - stubborn) signal(SIGTERM, SIG_IGN);
  for (;;)
    ::pause();
}
