// Writes the two assembled pages into a folder, for the checks that read them
// as a browser does: write_pages DIR makes DIR/index.html and DIR/legal.html.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/page/assemble.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_pages DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& [name, text] : {std::pair{"index.html", tarnel::app::main_page_html()},
                                   std::pair{"legal.html", tarnel::app::legal_page_html()}}) {
    std::ofstream f(dir / name, std::ios::binary);
    f << text;
    if (!f.flush()) {
      std::fprintf(stderr, "write_pages: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
