// zemb: the console dialogue, run natively on standard input and output,
// or, given directories as arguments, their reports without asking
// anything (app/run.h).

#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  return zemb::RunZemb(std::vector<std::string>(argv + 1, argv + argc));
}
