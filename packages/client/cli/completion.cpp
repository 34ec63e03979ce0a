/*
 * Turns script templates for four shells into completion scripts and builds the commands that
 * print them. The kShells table drives both: CompletionScript finds its template there and fills
 * in the placeholders, and NewCompletionCommand makes one subcommand from each row, whose action
 * writes that script to the root's output. A printed script later calls the program back through
 * the hidden command, so the way the templates read the reply, candidates first and a directive
 * last, must stay in step with the code that answers.
 */
#include "packages/client/cli/completion.hpp"

#include <ostream>

namespace vantorel::cli {
namespace {

// Placeholders in the script templates: @NAME@ the program's name as text, @PROGRAM@ the
// program's name quoted for the shell, @FUNCTION@ a function name derived from it, @COMPLETE@
// the hidden command to call.

constexpr std::string_view kBash = R"(# bash completion for @NAME@
#
# Load it in the current shell with
#   source <(@NAME@ completion bash)
# or save it in the folder that bash-completion reads, such as /etc/bash_completion.d.

@FUNCTION@() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<< "$line"
    # After a blank a new, still empty word is being completed.
    if [[ ${#words[@]} -le 1 || $line == *[[:space:]] ]]; then
        words+=("")
    fi
    COMPREPLY=()
    local out
    out=$("${words[0]}" @COMPLETE@ "${words[@]:1}" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<< "$out"
    local last=$(( ${#lines[@]} - 1 ))
    [[ ${lines[last]} == ":1" ]] && return 0
    local i
    for (( i = 0; i < last; i++ )); do
        COMPREPLY+=("${lines[i]%%$'\t'*}")
    done
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        compopt -o default 2>/dev/null
    fi
    return 0
}

complete -F @FUNCTION@ @PROGRAM@
)";

// In zsh the array words counts from 1, and (@) inside quotes keeps empty words, such as a new one
// at the cursor. The closing test serves two ways of loading: autoloaded from $fpath, the file's
// body runs as the function _@NAME@ and must complete at once; sourced, it registers the function
// with compdef.
constexpr std::string_view kZsh = R"(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it in the current shell with
#   source <(@NAME@ completion zsh)
# or save it as _@NAME@ in a folder of $fpath.

@FUNCTION@() {
    local -a lines candidates
    local out line name description
    out=$("${words[1]}" @COMPLETE@ "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    [[ ${lines[-1]} == ":1" ]] && return 1
    lines[-1]=()
    for line in "${lines[@]}"; do
        name=${line%%$'\t'*}
        description=
        [[ $line == *$'\t'* ]] && description=${line#*$'\t'}
        # _describe separates the name from its description with a colon.
        candidates+=("${name//:/\\:}${description:+:$description}")
    done
    if (( ${#candidates} )); then
        _describe -t commands @PROGRAM@ candidates
    else
        _files
    fi
}

if [[ ${funcstack[1]} == _@NAME@ ]]; then
    @FUNCTION@ "$@"
else
    compdef @FUNCTION@ @PROGRAM@
fi
)";

// Quoting $current passes one argument even when the word is empty. fish itself splits a candidate
// from its description at the tab, so lines are printed unchanged. As -f turns off file names, the
// function has to offer them itself when no candidate is left.
constexpr std::string_view kFish = R"(# fish completion for @NAME@
#
# Load it in the current shell with
#   @NAME@ completion fish | source
# or save it as ~/.config/fish/completions/@NAME@.fish

function @FUNCTION@
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l lines ($program @COMPLETE@ $tokens "$current" 2>/dev/null)
    if test (count $lines) -eq 0; or test "$lines[-1]" = ":1"
        return
    end
    set -e lines[-1]
    if test (count $lines) -gt 0
        printf '%s\n' $lines
    else
        __fish_complete_path "$current"
    end
end

complete -c @PROGRAM@ -f -a '(@FUNCTION@)'
)";

// The loop stops one short of the line count to leave out the directive. A candidate without a
// description repeats its name because CompletionResult does not accept an empty tooltip.
constexpr std::string_view kPowerShell = R"(# powershell completion for @NAME@
#
# Load it in the current shell with
#   @NAME@ completion powershell | Out-String | Invoke-Expression
# or add that line to your PowerShell profile.

Register-ArgumentCompleter -Native -CommandName @PROGRAM@ -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    # The element under the cursor is the word being completed; after a blank it is a new one.
    if ($wordToComplete -ne '') { $words = @($words | Select-Object -SkipLast 1) }
    $words += $wordToComplete
    # Before 7.3, PowerShell drops empty arguments of native commands.
    if ($PSVersionTable.PSVersion -lt [version]'7.3') {
        $words = @($words | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }
    $lines = @(& $program @COMPLETE@ @words 2>$null)
    if ($lines.Count -eq 0 -or $lines[-1] -eq ':1') { return }
    for ($i = 0; $i -lt $lines.Count - 1; $i++) {
        $name, $description = $lines[$i] -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new(
            $name, $name, 'ParameterValue', $description)
    }
}
)";

struct ShellInfo {
  Shell shell;
  std::string_view name;
  std::string_view script;
  std::string_view load;  // how to load the script in the current shell
};

// Subcommands are added in this order. A Shell value without a row here would get an empty script
// and no subcommand.
constexpr ShellInfo kShells[] = {
    {Shell::kBash, "bash", kBash, "source <(@NAME@ completion bash)"},
    {Shell::kZsh, "zsh", kZsh, "source <(@NAME@ completion zsh)"},
    {Shell::kFish, "fish", kFish, "@NAME@ completion fish | source"},
    {Shell::kPowerShell, "powershell", kPowerShell,
     "@NAME@ completion powershell | Out-String | Invoke-Expression"},
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `name` with every character other than a letter, digit or underscore made an underscore.
std::string identifier(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // An underscore fails this test but is replaced by itself; "my-app" becomes "my_app".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

// `text` in single quotes, with `quote` (and, for fish, backslash) escaped as the shell needs.
std::string singleQuoted(std::string_view text, Shell shell) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // For it's, bash and zsh get 'it'\''s', which closes the quotes, adds an escaped quote and
      // reopens them; PowerShell gets 'it''s' and fish 'it\'s'.
      out += shell == Shell::kPowerShell ? "''" : shell == Shell::kFish ? "\\'" : "'\\''";
    } else if (c == '\\' && shell == Shell::kFish) {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// For "my-app" zsh gets _my_app, bash and fish __my_app_complete; the PowerShell template has no
// place for a function name.
std::string functionName(Shell shell, std::string_view program) {
  switch (shell) {
    case Shell::kZsh:
      return "_" + identifier(program);
    case Shell::kPowerShell:
      return "";
    default:
      return "__" + identifier(program) + "_complete";
  }
}

}  // namespace

std::string CompletionScript(Shell shell, std::string_view program, bool descriptions) {
  std::string script;
  for (const ShellInfo& info : kShells) {
    if (info.shell == shell) script = info.script;
  }
  // The function name and the hidden command contain no @, and the program's name goes in after
  // them, so a name that spells either of these two placeholders is left as it is.
  replaceAll(script, "@FUNCTION@", functionName(shell, program));
  // The choice travels in the command's name: the helper omits descriptions when it is called by
  // the second one.
  replaceAll(script, "@COMPLETE@", descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  replaceAll(script, "@PROGRAM@", singleQuoted(program, shell));
  replaceAll(script, "@NAME@", program);
  return script;
}

// The result has no action, so running it alone shows its help. It owns the subcommands through
// builtins_, while the tree links are plain pointers; moving a unique_ptr leaves the command at
// its address, so the links stay valid.
std::unique_ptr<Command> NewCompletionCommand(std::string_view program) {
  auto completion = std::make_unique<Command>(Command{
      .Use = "completion",
      .Short = "Generate the autocompletion script for the specified shell",
      .Long = "Prints a script that lets a shell complete the commands and flags of this "
              "program.\nThe help of each shell's command tells how to load it.",
  });
  for (const ShellInfo& info : kShells) {
    std::string load(info.load);
    replaceAll(load, "@NAME@", program);
    auto command = std::make_unique<Command>(Command{
        .Use = std::string(info.name),
        .Short = "Generate the autocompletion script for " + std::string(info.name),
        .Long = "Prints the completion script for " + std::string(info.name) +
                ".\n\nLoad it in the current shell with:\n\n  " + load + "\n",
        .Run =
            [shell = info.shell](Command& self, const std::vector<std::string>&) {
              self.Out() << CompletionScript(shell, self.Root().Name(),
                                             !self.Flags().GetBool("no-descriptions"));
              return errors::Error();
            },
    });
    // The action reads this flag with GetBool, which throws if it is not defined.
    command->Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
    // Linked before the move, which leaves `command` empty.
    completion->AddCommand(command.get());
    completion->builtins_.push_back(std::move(command));
  }
  return completion;
}

}  // namespace vantorel::cli
