#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

// Rows of a long list read a page at a time, keeping the KeptPages pages used
// last. Read(First, Count) reads one page from the store; a page may come
// back short (rows deleted since the list was counted), and a row past its
// end reads as an empty row.
template <typename TRow, int PageRows, size_t KeptPages>
class TPageCache {
public:
  template <typename TRead>
  TRow Row(int64_t I, TRead&& Read) {
    const auto& rows = Page(I / PageRows, Read);
    const size_t k = static_cast<size_t>(I % PageRows);
    return k < rows.size() ? rows[k] : TRow();
  }

  void Clear() {
    FPages.clear();
    FUse.clear();
  }

private:
  template <typename TRead>
  const std::vector<TRow>& Page(int64_t Page, TRead& Read) {
    auto it = FPages.find(Page);
    if (it == FPages.end()) {
      it = FPages.emplace(Page, Read(Page * PageRows, PageRows)).first;
      if (FPages.size() > KeptPages) {
        FPages.erase(FUse.front());
        FUse.erase(FUse.begin());
      }
    } else {
      FUse.erase(std::find(FUse.begin(), FUse.end(), Page));
    }
    FUse.push_back(Page);
    return it->second;
  }

  // Pages by number, and their numbers in the order of their last use.
  std::map<int64_t, std::vector<TRow>> FPages;
  std::vector<int64_t> FUse;
};
