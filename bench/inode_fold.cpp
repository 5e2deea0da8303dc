// How often two files of one tree would share a 32-bit inode number, for
// each way of folding a 64-bit one: inode numbers on standard input, one a
// line (find TREE -printf '%i\n'); for each fold, the numbers past 32 bits,
// and the files that would share their number with another. The fold
// wideino.so uses is wide_inodes/fold.h's. bench/inode_fold.sh makes the
// trees.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "../wide_inodes/fold.h"

namespace {

uint32_t truncated(uint64_t inode) { return static_cast<uint32_t>(inode); }
uint32_t xor_halves(uint64_t inode) { return static_cast<uint32_t>(inode ^ (inode >> 32)); }
uint32_t multiplicative(uint64_t inode) { return fold_inode(inode); }

// Files whose number (as the fold makes it) another file has too.
size_t sharing(const std::vector<uint64_t> &inodes, uint32_t (*fold)(uint64_t))
{
    std::vector<uint32_t> folded;
    for (uint64_t inode : inodes)
        folded.push_back(inode > UINT32_MAX ? fold(inode) : static_cast<uint32_t>(inode));
    std::sort(folded.begin(), folded.end());
    size_t count = 0;
    for (size_t i = 0; i < folded.size(); i++) {
        bool before = i > 0 && folded[i - 1] == folded[i];
        bool after = i + 1 < folded.size() && folded[i + 1] == folded[i];
        count += before || after;
    }
    return count;
}

} // namespace

int main()
{
    std::vector<uint64_t> inodes;
    unsigned long long inode;
    while (scanf("%llu", &inode) == 1)
        inodes.push_back(inode);
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    size_t wide = static_cast<size_t>(std::count_if(inodes.begin(), inodes.end(),
                                                    [](uint64_t i) { return i > UINT32_MAX; }));
    printf("files %zu, numbers past 2^32 %zu\n", inodes.size(), wide);
    printf("files sharing a number: truncation %zu, xor of the halves %zu, multiplicative %zu\n",
           sharing(inodes, truncated), sharing(inodes, xor_halves), sharing(inodes, multiplicative));
    return 0;
}
