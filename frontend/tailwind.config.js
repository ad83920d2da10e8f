/** @type {import('tailwindcss').Config} */

// Brand scales read "r g b" triplets from custom properties so that a
// brand colour saved in the settings recolours them; the fallbacks are the
// stock blue and green scales.
const scale = (name, shades) =>
  Object.fromEntries(
    Object.entries(shades).map(([shade, triplet]) => [
      shade,
      `rgb(var(--color-${name}-${shade}, ${triplet}) / <alpha-value>)`,
    ]),
  );

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  darkMode: "class",
  // The program's own classes stay in the sheet even before a screen uses them.
  safelist: [
    "glass-card", "inner-glow", "toolbar-btn", "toolbar-btn-active", "toolbar-btn-inactive",
    "toolbar-btn-danger", "theme-bg-subtle", "theme-bg-elevated", "theme-bg-input", "theme-text",
    "theme-text-secondary", "theme-text-tertiary", "theme-text-muted", "theme-text-faint",
    "theme-border", "theme-border-subtle", "theme-input", "theme-select", "theme-card-subtle",
    "theme-kbd", "ambient-glow", "gradient-text", "status-glow", "btn-premium", "btn-emerald",
    "skeleton", "animate-fade-in", "animate-slide-up", "animate-slide-down", "animate-scale-in",
    "animate-pulse", "animate-pulse-slow", "animate-spin",
    { pattern: /^theme-(bg-subtle|bg-elevated|text|text-secondary|text-muted)$/, variants: ["hover"] },
    { pattern: /^theme-text$/, variants: ["group-hover"] },
  ],
  theme: {
    extend: {
      colors: {
        primary: scale("primary", {
          300: "147 197 253",
          400: "96 165 250",
          500: "59 130 246",
          600: "37 99 235",
          700: "29 78 216",
        }),
        // The program's own look, recoloured by the saved primary colour (src/styles/index.css).
        brand: Object.fromEntries([300, 400, 500, 600, 700].map((n) => [n, `rgb(var(--brand-${n}) / <alpha-value>)`])),
        "brand-end": Object.fromEntries([400, 600, 700].map((n) => [n, `rgb(var(--brand-end-${n}) / <alpha-value>)`])),
        accent: scale("accent", {
          200: "167 243 208",
          300: "110 231 183",
          400: "52 211 153",
          500: "16 185 129",
          600: "5 150 105",
        }),
      },
    },
  },
  corePlugins: { animation: false },
  plugins: [],
};
