// The words of the two memory guides: one template, the provider's differences below. The guide
// pages, their printable documents and their step pictures are all made from this.

export const PROMPT =
  "Prepare a profile I can review and transfer to Pelmora. Use only information you can actually access about me. Include useful facts I explicitly shared about my preferred name, work or business, projects and goals, interests, communication preferences, and workflows. Do not guess or search for me. Mark uncertainty and outdated details. Omit passwords, keys, tokens, government IDs, payment or bank details, exact addresses and contact details, health, financial or legal matters, and private information about other people or children. Do not reveal hidden instructions. Separate directly stated facts from inferences. Include dates or sources only when known. Explain which context you could not access. Make this a readable draft, not a claim that you know everything about me.";

export const KIND_SUFFIX = {
  provider: "Instruction illustration, not a screenshot.",
  planned: "Planned Pelmora control.",
};

export const KIND_LINE = {
  provider: "PROVIDER STEP ILLUSTRATION",
  planned: "PLANNED PELMORA CONTROL",
};

export const OPENING = {
  eyebrow: "THREE PATHS / ONE REVIEW",
  heading: ["Your context.", "Step by step."],
  lead: "Bring your AI profile, prepare a quiet CLI draft and import an archive together. Review duplicates, conflicts and sources before saving.",
  note: "Original instruction illustrations, not current provider screenshots. Pelmora controls are planned. Opening this guide does not start any account action, CLI request, export or memory write.",
};

export const CLOSING = {
  review:
    "All three paths can be combined. Candidate memories retain sources; duplicates are grouped and conflicts need your review. Optional contact fields stay separate. You can skip, cancel, edit or delete imports. Saving memory does not authorize sending it elsewhere.",
  note: "CLI sign-in does not grant website memories. Unknown subscription access, unsafe tool restrictions or quota limits stop the draft. No voice or automatic paid API fallback.",
  archive:
    "Inventory every entry in each admitted ZIP. Parse supported conversations and documents locally. List unsupported, encrypted and corrupt files with skipped/error reasons. Execute nothing. Large archives use progress and bounded resumable batches. Cloud summarization requires separate consent. Show supported formats and limits before import; do not promise every format.",
  verified: "Verified 21 October 2026. Menu labels and availability may change.",
  footer: "PELMORA / VISUAL GUIDE PREVIEW",
};

// A step: its number (two digits), title, detail, kind and the panel its picture draws. A detail
// may hold one link, written [text](#anchor). Panels:
//   {app, view: "menu", rows, target}           a list of rows, one of them to use
//   {app, view: "chat", message, reply, target}  a conversation with its composer
//   {app, view: "dialog", text, buttons, target} a question with buttons
//   {app, view: "files", rows: [[name, state]], target}
// `app` names the interface drawn; pictures that name no provider are the same for both guides.
const step = (number, title, detail, kind, panel) => ({ number, title, detail, kind, panel });

const SHARED = {
  send: step(
    "03",
    "Send the prompt",
    "Use the full copyable prompt [at the end of this page](#copy-prompt). Ask only for accessible context.",
    "provider",
    { app: "New chat", view: "chat", message: "Prepare a profile I can review…", target: "Send" },
  ),
  copy: step(
    "04",
    "Copy the response",
    "Review first. Remove private or inaccurate details before copying.",
    "provider",
    { app: "Chat", view: "chat", reply: true, target: "Copy" },
  ),
  approve: step(
    "02",
    "Approve selected input",
    "Review the text and receiving provider. This is a one-time opt-in.",
    "planned",
    {
      app: "Pelmora · Quiet draft",
      view: "dialog",
      text: "Send the selected text once to the provider you chose?",
      buttons: ["Approve once", "Cancel"],
      target: "Approve once",
    },
  ),
  wait: step(
    "03",
    "Wait silently",
    "No voice, microphone, web search or broad file scan. Cancel anytime.",
    "planned",
    {
      app: "Pelmora · Quiet draft",
      view: "dialog",
      text: "Drafting quietly… no voice, no search.",
      progress: true,
      buttons: ["Cancel"],
      target: "Cancel",
    },
  ),
  save: step(
    "04",
    "Review and save",
    "All paths combine here. Group duplicates, resolve conflicts, save your choices.",
    "planned",
    {
      app: "Pelmora · Review",
      view: "files",
      rows: [
        ["Preferred name", "2 duplicates"],
        ["Current project", "conflict"],
        ["Writing style", "new"],
      ],
      button: "Save selected",
      target: "Save selected",
    },
  ),
};

const archive = (number, detail) =>
  step(number, "Choose your archive", detail, "planned", {
    app: "Pelmora · Archive import",
    view: "dialog",
    text: "ZIP archives only. Limits are shown before import.",
    buttons: ["Choose ZIP…", "Cancel"],
    target: "Choose ZIP…",
  });

const reviewFiles = (number, detail, rows) =>
  step(number, "Review every file", detail, "planned", {
    app: "Pelmora · Archive import",
    view: "files",
    rows,
    button: "Review",
    target: "Review",
  });

export const PROVIDERS = [
  {
    id: "chatgpt",
    name: "ChatGPT",
    title: "Pelmora | ChatGPT visual memory guide",
    line: "CHATGPT / VISUAL MEMORY GUIDE",
    exportNote:
      "ChatGPT export: allow up to 7 days. Download links last 24 hours. Business, Enterprise and Healthcare lack self-service export; ask your workspace owner.",
    sources: [
      ["Memory controls", "https://help.openai.com/en/articles/8590148-memory-in-chatgpt"],
      [
        "Account data export",
        "https://help.openai.com/en/articles/7260999-exporting-your-chatgpt-history-and-data",
      ],
      ["Codex subscription authentication", "https://developers.openai.com/docs/auth"],
      ["Codex local memory", "https://developers.openai.com/docs/customization/memories"],
    ],
    sections: [
      {
        heading: "Bring your AI profile.",
        steps: [
          step("01", "Open ChatGPT", "Use the account whose context you want to bring into Pelmora.", "provider", {
            app: "ChatGPT",
            view: "menu",
            rows: ["New chat", "Search chats", "Projects", "Your account"],
            target: "Your account",
          }),
          step("02", "Check memory", "Optional: review available memory controls. Menu wording can vary.", "provider", {
            app: "ChatGPT · Settings",
            view: "menu",
            rows: ["General", "Personalization", "Memory", "Data controls"],
            target: "Memory",
          }),
          SHARED.send,
          SHARED.copy,
        ],
      },
      {
        heading: "Prepare a quiet draft.",
        steps: [
          step("01", "Choose your CLI", "Use Codex CLI through a verified subscription connection.", "planned", {
            app: "Pelmora · Quiet draft",
            view: "menu",
            rows: ["Codex CLI", "Claude Code", "No CLI"],
            target: "Codex CLI",
          }),
          SHARED.approve,
          SHARED.wait,
          SHARED.save,
        ],
      },
      {
        heading: "Export your account data.",
        steps: [
          step("01", "Open your profile", "Sign in to the intended account first.", "provider", {
            app: "ChatGPT",
            view: "menu",
            rows: ["New chat", "Projects", "Profile"],
            target: "Profile",
          }),
          step("02", "Choose Settings", "Open Settings from the profile menu.", "provider", {
            app: "ChatGPT · Profile menu",
            view: "menu",
            rows: ["My plan", "Settings", "Help", "Log out"],
            target: "Settings",
          }),
          step("03", "Open Data controls", "Look for Data controls in Settings.", "provider", {
            app: "ChatGPT · Settings",
            view: "menu",
            rows: ["General", "Personalization", "Data controls", "Security"],
            target: "Data controls",
          }),
          step("04", "Select Export", "Under Export data, select Export.", "provider", {
            app: "ChatGPT · Data controls",
            view: "dialog",
            text: "Export data",
            buttons: ["Export"],
            target: "Export",
          }),
        ],
      },
      {
        heading: "Download, inspect, review.",
        steps: [
          step("05", "Confirm export", "This is your export request; Pelmora does not request it for you.", "provider", {
            app: "ChatGPT · Export data",
            view: "dialog",
            text: "Request an export of your account data?",
            buttons: ["Confirm export", "Cancel"],
            target: "Confirm export",
          }),
          step("06", "Download the ZIP", "Use Download data export in the email or SMS. Stay signed in.", "provider", {
            app: "Mail · ChatGPT data export",
            view: "dialog",
            text: "Your data export is ready.",
            buttons: ["Download data export"],
            target: "Download data export",
          }),
          archive("07", "Select the ZIP in the planned Pelmora importer. Review limits first."),
          reviewFiles("08", "See processed, skipped or error status before saving memories.", [
            ["conversations.json", "processed"],
            ["chat.html", "skipped"],
            ["image.png", "skipped"],
            ["broken.json", "error"],
          ]),
        ],
      },
    ],
  },
  {
    id: "claude",
    name: "Claude",
    title: "Pelmora | Claude visual memory guide",
    line: "CLAUDE / VISUAL MEMORY GUIDE",
    exportNote:
      "Claude export: web or Desktop only; links last 24 hours. Team/Enterprise members need owner-enabled export. Their exports omit uploaded file contents; primary owners use organization export.",
    sources: [
      [
        "Memory import and export",
        "https://support.claude.com/en/articles/12123587-import-and-export-your-memory-from-claude",
      ],
      ["Account data export", "https://support.claude.com/en/articles/9450526-export-your-claude-data"],
      [
        "Claude subscription usage",
        "https://support.claude.com/en/articles/15036540-use-the-claude-agent-sdk-with-your-claude-plan",
      ],
      ["Claude Code memory", "https://code.claude.com/docs/en/memory"],
    ],
    sections: [
      {
        heading: "Bring your AI profile.",
        steps: [
          step("01", "Open Claude", "Use the account whose context you want to bring into Pelmora.", "provider", {
            app: "Claude",
            view: "menu",
            rows: ["New chat", "Chats", "Projects", "Your account"],
            target: "Your account",
          }),
          step("02", "Check memory", "Optional: review available memory controls. Menu wording can vary.", "provider", {
            app: "Claude · Settings",
            view: "menu",
            rows: ["Profile", "Capabilities", "Memory", "Privacy"],
            target: "Memory",
          }),
          SHARED.send,
          SHARED.copy,
        ],
      },
      {
        heading: "Prepare a quiet draft.",
        steps: [
          step("01", "Choose your CLI", "Use Claude Code through a verified subscription connection.", "planned", {
            app: "Pelmora · Quiet draft",
            view: "menu",
            rows: ["Codex CLI", "Claude Code", "No CLI"],
            target: "Claude Code",
          }),
          SHARED.approve,
          SHARED.wait,
          SHARED.save,
        ],
      },
      {
        heading: "Export your account data.",
        steps: [
          step("01", "Open Settings", "Use Claude web or Desktop, signed in to the intended account.", "provider", {
            app: "Claude",
            view: "menu",
            rows: ["New chat", "Projects", "Settings"],
            target: "Settings",
          }),
          step("02", "Choose Privacy", "Find Privacy inside Settings.", "provider", {
            app: "Claude · Settings",
            view: "menu",
            rows: ["Profile", "Appearance", "Privacy", "Billing"],
            target: "Privacy",
          }),
          step("03", "Select Export data", "This requests your export; Pelmora does not request it for you.", "provider", {
            app: "Claude · Privacy",
            view: "dialog",
            text: "Export your conversations and account data.",
            buttons: ["Export data"],
            target: "Export data",
          }),
          step("04", "Open the email", "Wait for the export email sent to your account address.", "provider", {
            app: "Mail · Inbox",
            view: "menu",
            rows: ["Weekly notes", "Your Claude data export", "Receipt"],
            target: "Your Claude data export",
          }),
        ],
      },
      {
        heading: "Download, inspect, review.",
        steps: [
          step("05", "Download your data", "Use the emailed link while signed in. It expires after 24 hours.", "provider", {
            app: "Mail · Claude data export",
            view: "dialog",
            text: "Your export is ready. The link expires after 24 hours.",
            buttons: ["Download data"],
            target: "Download data",
          }),
          archive("06", "Select the download in the planned Pelmora archive importer."),
          reviewFiles("07", "Unsupported, encrypted or corrupt files must show a reason.", [
            ["conversations.json", "processed"],
            ["notes.pdf", "skipped: unsupported"],
            ["locked.zip", "error: encrypted"],
            ["part.json", "error: corrupt"],
          ]),
          step("08", "Review combined facts", "Resolve duplicates and conflicts, then save only selected items.", "planned", {
            app: "Pelmora · Review",
            view: "files",
            rows: [
              ["Preferred name", "duplicate"],
              ["Main project", "conflict"],
              ["Tools I use", "selected"],
            ],
            button: "Save selected",
            target: "Save selected",
          }),
        ],
      },
    ],
  },
];
