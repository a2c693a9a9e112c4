// Part of the Linux program: keeps the text engine from loading a table that
// only its legacy recogniser reads.
//
// Every time Tesseract starts an engine it loads a built-in table of
// "universal" character ambiguities (rn/m, cl/d and a few thousand more),
// one sorted-list insertion at a time: about 80 ms, an eighth of an ordinary
// screenshot's run. The table serves the legacy recogniser (its adaptive
// classifier and its language model's check for dangerous ambiguities);
// the LSTM recogniser, the only one this program starts, never consults it,
// with or without dictionaries. The engine calls the loader through its
// exported name, so this definition, exported from the program, is bound
// ahead of the library's and leaves the table empty. An engine of another
// version whose loader has another signature has another name, and loads
// its table as before.
extern "C" [[gnu::visibility("default")]] void grounding_skip_universal_ambiguities(void* /*ambiguities*/,
                                                                                     const void* /*encoder*/,
                                                                                     void* /*unicharset*/)
    __asm__("_ZN9tesseract13UnicharAmbigs13LoadUniversalERKNS_10UNICHARSETEPS1_");

void grounding_skip_universal_ambiguities(void*, const void*, void*) {}
