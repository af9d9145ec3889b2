#!/bin/sh
# check-layers.sh SRC_DIR
# Holds the code to the layer table of docs/architecture.md: a library includes only its own
# headers and those of the libraries below it, and the operating-system calls that belong to the
# platform library appear nowhere else.
set -eu
src=$1
status=0

# library: the folders it may include besides its own
allowed() {
    case $1 in
    platform) echo "" ;;
    core) echo "platform" ;;
    catalogue | net) echo "core platform" ;;
    installer) echo "catalogue net core platform" ;;
    ui) echo "installer catalogue net core platform" ;;
    launcher) echo "installer catalogue net core platform" ;;
    cli) echo "launcher installer catalogue net core platform" ;;
    iconregistrar) echo "core platform" ;;
    *) echo "-" ;;
    esac
}

for dir in "$src"/*/; do
    library=$(basename "$dir")
    may=$(allowed "$library")
    if [ "$may" = "-" ]; then
        echo "$dir: a folder the layer table does not know" >&2
        status=1
        continue
    fi
    for file in $(find "$dir" -name '*.cpp' -o -name '*.h'); do
        case $file in
        # The window hooks of the launcher and the programs' main files sit above the windows.
        */launcher/LauncherWindows.* | */launcher/main.cpp | */cli/main.cpp) continue ;;
        esac
        for used in $(sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' "$file" | sort -u); do
            [ "$used" = "$library" ] && continue
            case " $may " in
            *" $used "*) ;;
            *)
                echo "$file includes $used/, which is not below $library" >&2
                status=1
                ;;
            esac
        done
    done
done

# Calls that only the platform library makes (comments and Qt's own renames aside).
calls='\b(fsync|fdatasync|syncfs|sync_file_range|dlopen|dlsym|dlclose|fork|vfork|posix_spawnp?|execv[pe]?|rename|renameat2?|mmap|munmap|madvise)[[:space:]]*\('
found=$(find "$src" -path "$src/platform" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print |
    xargs grep -nE "$calls|\"/proc/" |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' |
    grep -vE '(QFile::|QDir\(\)\.|\.|->)rename\(' || true)
if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed 's/$/  (an operating-system call outside src\/platform)/' >&2
    status=1
fi
exit $status
