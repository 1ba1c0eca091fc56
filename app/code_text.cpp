#include "app/code_text.h"

#include "platform/sinks.h"

namespace app {

GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                       host::CodeText& text) {
  return methods->generate_code(methods, model_id, kind, &host::CodeText::write, text.data());
}

}  // namespace app
