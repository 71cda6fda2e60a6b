/*
 * Process entry point whose exit status is whatever the runner returns.
 */
#include "cli/korvana.h"

int main(int argc, char** argv) {
    return cli::korvana_main(argc, argv);
}
