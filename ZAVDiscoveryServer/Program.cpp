#include <cstdio>

int main() {
    std::fputs("ZAVDiscoveryServer\n", stdout);
    std::fputs("Command Line: zavdiscoveryserver port\n", stdout);
    return 0;
}
