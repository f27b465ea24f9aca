#include "sire/http/draft_answer.h"

namespace qv::sire {

void StreamAnswer(net::ResponseWriter& w, std::shared_ptr<const void> keep, sirerow::AnswerText answer) {
  api::streamJSON(w, [keep = std::move(keep), answer = std::move(answer)](api::JSONStream& stream) -> base::Status {
    // Written straight into the stream's buffer, which goes out as it
    // fills; once the client has gone the rest is dropped as it comes.
    bool gone = false;
    answer.Append(stream.Buffer(), [&](std::string& text) {
      if (gone)
        text.clear();
      else
        gone = !stream.Flush();
    });
    if (gone) return base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
    return base::Ok();
  });
}

std::string draftJSON(const siredraft::Draft& d) {
  std::string out;
  d.AppendJSON(out);
  return out;
}

}  // namespace qv::sire
