#pragma once
// Answers of the proposal and draft endpoints, which carry whole registers
// (tens of thousands of rows): written as text (sirerow::AnswerText)
// instead of building a document first.

#include <memory>
#include <string>

#include "api/respond.h"
#include "sire/draft/store.h"
#include "sire/row/answer_text.h"

namespace qv::sire {

// Answers 200 with answer, written as it is produced: its long members go
// out in chunks, so the answer costs a chunk, not its size. keep holds what
// the answer's members read.
void StreamAnswer(net::ResponseWriter& w, std::shared_ptr<const void> keep, sirerow::AnswerText answer);

std::string draftJSON(const siredraft::Draft& d);

}  // namespace qv::sire
