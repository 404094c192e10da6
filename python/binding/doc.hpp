// Docstrings of callables: the text signature, a line "--" and an empty
// line, then the description. The interpreter derives __text_signature__
// from the first part and shows the rest as __doc__.
#pragma once

#define TONVIK_DOC(signature, description) signature "\n--\n\n" description
