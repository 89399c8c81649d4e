// Writes vx-station-cli's manual page or its bash completion, made from the command table,
// for the build to install: vx-cli-docs man|bash-completion OUTPUT
#include <fstream>
#include <iostream>
#include <string_view>

#include "vx/cli/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vx-cli-docs man|bash-completion OUTPUT\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  if (kind != "man" && kind != "bash-completion") {
    std::cerr << "vx-cli-docs: unknown document '" << kind << "' (man or bash-completion)\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << (kind == "man" ? vx::cli::manual_page() : vx::cli::bash_completion());
  out.close();
  if (!out) {
    std::cerr << "vx-cli-docs: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
