// Appends a row block at the end of the chain that `head` starts (an
// empty chain takes it as its head), as the load task links a worker's
// blocks. Shared by the tests that write row blocks by hand.
#pragma once

#include "data/row_block.h"

namespace test_support {

inline void append_block(gx::RowBlock** head, gx::RowBlock* fresh) {
  if (*head == nullptr) {
    *head = fresh;
    return;
  }
  gx::RowBlock* last = *head;
  while (last->next != nullptr) last = last->next;
  last->next = fresh;
  fresh->prev = last;
}

}  // namespace test_support
