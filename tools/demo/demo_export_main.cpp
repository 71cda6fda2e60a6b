// demo-export --db FILE --folder DIR [--format xlsx|csv|json] [--scope all|last]
//
// Writes the leads of a database as the results view lists them (best first,
// with a username) into DIR under the export's default name, and prints the
// file's path on one line.
#include <CLI/CLI.hpp>

#include <iostream>

#include "base/console.h"
#include "base/paths.h"
#include "store/export.h"

int main(int argc, char** argv) {
    CLI::App app{"Exports the leads of a Zentrik database"};
    std::string db, folder, format = "xlsx", scope = "all";
    app.add_option("--db", db, "database file")->required();
    app.add_option("--folder", folder, "folder of the export")->required();
    app.add_option("--format", format, "xlsx, csv or json");
    app.add_option("--scope", scope, "all leads, or those of the last run");
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    CLI11_PARSE(app, args.argc(), args.argv());
    try {
        store::LeadFilters filters;
        filters.scope = scope;
        store::ExportResult r = store::export_leads(base::u8path(db), base::u8path(folder), filters, format);
        std::cout << base::path_text(r.path) << "\n" << r.count << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Экспорт не удался: " << e.what() << "\n";
        return 1;
    }
}
