// Three small illustrations of the guides' ideas, 420 × 210, in the guides' colours.
const frame = (label, body) => `<svg xmlns="http://www.w3.org/2000/svg" width="420" height="210" viewBox="0 0 420 210" role="img" aria-label="${label}">
<title>${label}</title>
<rect width="420" height="210" fill="#01060c"/>
<rect x="10.5" y="10.5" width="399" height="189" fill="#06111b" stroke="#173646"/>
${body}
</svg>
`;

export const ILLUSTRATIONS = {
  "copy.svg": frame(
    "Original illustration: copy",
    `<rect x="60" y="40" width="120" height="130" rx="8" fill="#0a1824" stroke="#173646" stroke-width="2"/>
<path d="M80 70h80M80 92h80M80 114h56" stroke="#2a4a5c" stroke-width="8" stroke-linecap="round"/>
<rect x="240" y="40" width="120" height="130" rx="8" fill="#0a1824" stroke="#00e5ff" stroke-width="2"/>
<path d="M260 70h80M260 92h80M260 114h56" stroke="#00e5ff" stroke-opacity="0.55" stroke-width="8" stroke-linecap="round"/>
<path d="M188 105h40M216 93l12 12-12 12" fill="none" stroke="#00e5ff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  "quiet.svg": frame(
    "Original illustration: quiet",
    `<rect x="50" y="38" width="220" height="134" rx="8" fill="#0a1824" stroke="#173646" stroke-width="2"/>
<path d="M50 62h220" stroke="#173646" stroke-width="2"/>
<circle cx="66" cy="50" r="4" fill="#23465a"/><circle cx="80" cy="50" r="4" fill="#23465a"/><circle cx="94" cy="50" r="4" fill="#23465a"/>
<path d="M70 90l14 10-14 10" fill="none" stroke="#00e5ff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>
<path d="M96 110h60" stroke="#2a4a5c" stroke-width="6" stroke-linecap="round"/>
<path d="M70 140h150" stroke="#2a4a5c" stroke-width="6" stroke-linecap="round"/>
<path d="M300 86h18l22-20v78l-22-20h-18z" fill="none" stroke="#9cb3c3" stroke-width="4" stroke-linejoin="round"/>
<path d="M354 88l28 34M382 88l-28 34" stroke="#00e5ff" stroke-width="4" stroke-linecap="round"/>`,
  ),
  "review.svg": frame(
    "Original illustration: review",
    `<rect x="60" y="36" width="210" height="138" rx="8" fill="#0a1824" stroke="#173646" stroke-width="2"/>
<rect x="80" y="58" width="16" height="16" rx="3" fill="none" stroke="#00e5ff" stroke-width="3"/>
<path d="M84 66l3 3 6-7" fill="none" stroke="#00e5ff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>
<path d="M110 66h130" stroke="#2a4a5c" stroke-width="8" stroke-linecap="round"/>
<rect x="80" y="96" width="16" height="16" rx="3" fill="none" stroke="#00e5ff" stroke-width="3"/>
<path d="M110 104h100" stroke="#2a4a5c" stroke-width="8" stroke-linecap="round"/>
<rect x="80" y="134" width="16" height="16" rx="3" fill="none" stroke="#9cb3c3" stroke-width="3"/>
<path d="M110 142h116" stroke="#2a4a5c" stroke-width="8" stroke-linecap="round"/>
<circle cx="318" cy="98" r="34" fill="none" stroke="#00e5ff" stroke-width="5"/>
<path d="M342 124l30 30" stroke="#00e5ff" stroke-width="7" stroke-linecap="round"/>`,
  ),
};
