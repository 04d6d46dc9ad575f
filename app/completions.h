// Shell completions for zemb, made from its option table, so that every
// option the parser knows is offered and none it does not.

#ifndef ZEMB_APP_COMPLETIONS_H_
#define ZEMB_APP_COMPLETIONS_H_

#include <string>
#include <string_view>

namespace zemb {

// The completion script for |shell| ("bash", "zsh" or "fish"); empty for
// any other. Options are offered where an option may stand, their values
// (OptionSpec::choices) after them, and directories everywhere else.
std::string CompletionScript(std::string_view shell);

}  // namespace zemb

#endif  // ZEMB_APP_COMPLETIONS_H_
