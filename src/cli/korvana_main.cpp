#include "base/console.h"
#include "cli/korvana.h"

int main(int argc, char** argv) {
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    return cli::korvana_main(args.argc(), args.argv());
}
