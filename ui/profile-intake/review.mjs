// Local review of a pasted AI profile. The draft lives only in the open page: nothing is stored,
// sent or saved, and the pasted text is only ever shown as text.

const MAX_BYTES = 4096;
const PROVIDERS = ["chatgpt", "claude"];

const CHOOSE = "Choose ChatGPT or Claude and enter a profile.";
const TOO_LONG = "Enter a profile of at most 4096 UTF-8 bytes.";
const CHANGED = "Draft changed. Review again before selecting any memory to save.";
const LOCAL_ONLY =
  "Local draft only. Saving requires a reviewed selection and an authorized project connection.";
const CLEARED = "Draft cleared from this page.";
const READY = "Paste only context you want to review locally.";

// C0 controls other than tab, line feed and carriage return.
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/;

const encoder = new TextEncoder();

function utf8Length(text) {
  return encoder.encode(text).length;
}

function byteCount(text) {
  return `${utf8Length(text)} / ${MAX_BYTES} bytes`;
}

// The draft of a pasted profile: {provider, text (trimmed), bytes (its UTF-8 length)}. Throws an
// Error with one of two fixed messages; the second covers empty, too long and control characters.
export function profileDraft(provider, pastedText) {
  if (!PROVIDERS.includes(provider) || typeof pastedText !== "string") {
    throw new Error(CHOOSE);
  }
  const text = pastedText.trim();
  const bytes = utf8Length(text);
  if (text === "" || bytes > MAX_BYTES || CONTROL.test(text)) {
    throw new Error(TOO_LONG);
  }
  return { provider, text, bytes };
}

export function mountProfileReview(doc) {
  const find = (id) => {
    const element = doc.getElementById(id);
    if (!element) throw new Error(`profile review: the page has no element #${id}`);
    return element;
  };
  const provider = find("provider");
  const profile = find("profile");
  const review = find("review");
  const clear = find("clear");
  const preview = find("preview");
  const status = find("status");
  const count = find("byte-count");

  // The browser may restore a draft into the text area on reload; the draft must not outlive the
  // page it was pasted into.
  profile.value = "";
  count.textContent = byteCount("");
  status.textContent = READY;

  const changed = () => {
    preview.textContent = "";
    status.textContent = CHANGED;
  };
  profile.addEventListener("input", () => {
    count.textContent = byteCount(profile.value);
    changed();
  });
  provider.addEventListener("change", changed);

  review.addEventListener("click", () => {
    let draft;
    try {
      draft = profileDraft(provider.value, profile.value);
    } catch (refusal) {
      preview.textContent = "";
      status.textContent = refusal.message;
      return;
    }
    preview.textContent = draft.text;
    status.textContent = LOCAL_ONLY;
  });

  clear.addEventListener("click", () => {
    profile.value = "";
    preview.textContent = "";
    count.textContent = byteCount("");
    status.textContent = CLEARED;
  });
}
