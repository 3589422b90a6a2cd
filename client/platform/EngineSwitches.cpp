#include "platform/EngineSwitches.h"

#include <algorithm>
#include <vector>

namespace {

const char* const kSandboxOff[] = {"no-sandbox",
                                   "disable-setuid-sandbox",
                                   "disable-seccomp-filter-sandbox",
                                   "disable-namespace-sandbox",
                                   "no-zygote-sandbox",
                                   "disable-gpu-sandbox",
                                   "single-process",
                                   "in-process-gpu"};

struct Word
{
    QByteArray written; // as it stands in the variable, quotes and all
    QByteArray read;    // as the engine reads it
    bool isSwitch = false;
};

// The engine's own reading of the variable: a quote opens or closes a
// stretch in which blanks belong to the word, and is dropped. A word that a
// blank ends is a word even when it reads as nothing ("" before a blank); at
// the end of the variable the engine keeps only a word that reads as
// something.
std::vector<Word> wordsOf(const QByteArray& flags)
{
    std::vector<Word> words;
    Word word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : flags) {
        if (!inWord && c == ' ')
            continue;
        if (c == ' ' && !quoted) {
            words.push_back(word);
            word = Word();
            inWord = false;
            continue;
        }
        inWord = true;
        word.written += c;
        if (c == '"')
            quoted = !quoted;
        else
            word.read += c;
    }
    if (!word.read.isEmpty())
        words.push_back(word);
    // A lone "--" ends the switches: what follows are the engine's arguments.
    for (Word& each : words) {
        if (each.read == "--")
            break;
        each.isSwitch = each.read.startsWith('-') && each.read.size() > (each.read.startsWith("--") ? 2 : 1);
    }
    return words;
}

QByteArray nameOf(const Word& word)
{
    const QByteArray body = word.read.mid(word.read.startsWith("--") ? 2 : 1);
    const qsizetype equals = body.indexOf('=');
    return equals < 0 ? body : body.left(equals);
}

bool turnsSandboxOff(const Word& word)
{
    if (!word.isSwitch)
        return false;
    const QByteArray name = nameOf(word);
    return std::any_of(std::begin(kSandboxOff), std::end(kSandboxOff),
                       [&](const char* off) { return name == off; });
}

} // namespace

bool EngineSwitches::Has(const QByteArray& flags, const QByteArray& name)
{
    const std::vector<Word> words = wordsOf(flags);
    return std::any_of(words.begin(), words.end(),
                       [&](const Word& word) { return word.isSwitch && nameOf(word) == name; });
}

QByteArray EngineSwitches::WithoutSandboxOff(const QByteArray& flags)
{
    const std::vector<Word> words = wordsOf(flags);
    if (std::none_of(words.begin(), words.end(), turnsSandboxOff))
        return flags;
    QByteArray kept;
    bool endsEmpty = false;
    for (const Word& word : words) {
        if (turnsSandboxOff(word))
            continue;
        if (!kept.isEmpty())
            kept += ' ';
        kept += word.written;
        endsEmpty = word.read.isEmpty();
    }
    // The engine reads an empty word only where a blank ends it: one left
    // last gets a blank after it.
    if (endsEmpty)
        kept += ' ';
    return kept;
}
