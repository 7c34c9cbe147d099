# Sourced by the packaging tests: a check that counts failures instead of stopping at the first,
# so that one run shows everything wrong with a package.
failures=0
check() { # description, then the command that must succeed
    local description=$1
    shift
    if "$@"; then
        echo "ok:   $description"
    else
        echo "FAIL: $description"
        failures=$((failures + 1))
    fi
}

# The project's version, as the packages are named by it.
projectVersion() {
    sed -n 's/^project(Sonvale VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}
