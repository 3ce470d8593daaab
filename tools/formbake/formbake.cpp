// formbake [-a<add_html>] <file> ... [<out_dir>]
//
// Converts MCS screen-format files into the page templates (.htx) and field
// tables (.t3i) that the gateway otherwise makes the first time a screen is
// needed.  The last argument, when it names an existing directory, receives
// the files; otherwise they go to the current directory.  A directory that
// cannot take them is refused before anything is converted.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ZwMCSConverter.h"

namespace {

void Usage() {
    static const char* const kLines[] = {
        "Usage:",
        "        formbake [-a<add_html>] <file> ... [<out_dir>]",
        "        formbake [-h|-?]",
        "    Converts all files given in \"<file> ...\".",
        "    (you can use wildcards here, such as in ",
        "        formbake ./in_dir/*.t3z ./out_dir ",
        "    Output .htx and .t3i files are written",
        "    into the (existing!) directory <out_dir> if given ",
        "    (that is, if the last argument is the name of the existing",
        "    directory), otherwise into the current directory.",
        "    If -a option is present, file <add_html> is",
        "    used as additional html file.",
        "    If -h or -? option are present prints usage and",
        "    exits.",
        "    The Zatrun MCS formats a kept in $ZATROOT/mcs/group ",
        "      where 'group' is ZAT$Y$ or a customer group name ",
    };
    for (const char* line : kLines)
        printf("%s\n", line);
}

int Wrong(const char* name) {
    printf("Something wrong with file or directory %s\n", name);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string addHtml;
    bool usage = false;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "a:h")) != -1) {
        if (opt == 'a')
            addHtml = optarg;
        else
            usage = true;
    }

    int last = argc;
    std::string outDir;
    if (optind < argc) {
        const char* name = argv[argc - 1];
        struct stat st;
        if (stat(name, &st) != 0)
            return Wrong(name);
        if (S_ISDIR(st.st_mode)) {
            // The files are written there: refuse a directory we cannot
            // create them in before converting anything.
            if (access(name, W_OK | X_OK) != 0)
                return Wrong(name);
            outDir = name;
            last = argc - 1;
        }
    }
    if (usage || argc < 2) {
        Usage();
        return 1;
    }
    // Without an output directory the files go to the current one, which
    // must take them just as well.
    if (outDir.empty() && optind < last && access(".", W_OK | X_OK) != 0) {
        char cwd[4096];
        return Wrong(getcwd(cwd, sizeof cwd) ? cwd : ".");
    }

    CZwMCSConverter converter;
    if (!outDir.empty())
        converter.SetOutputDirectory(outDir);
    if (!addHtml.empty())
        converter.SetAdditionalHTMLFile(addHtml);
    for (int i = optind; i < last; ++i) {
        if (converter.Convert(std::string(argv[i])) != 0) {
            printf("Can't convert file %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
