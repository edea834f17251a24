// The top bar in real headless Chromium against the running program: Clear runs its chain against
// the real routes (a step whose route the program does not serve is skipped) and resets the view;
// the theme toggle's Bright really lights the page; the setup password is typed into a masked
// field; at 390 px every top-bar action stays on screen. Each check runs in a browser context of
// its own and prints "ok <check>" or "FAILED <check>" with the reason; the script exits 1 when
// any failed. Saves screenshots and ends by shutting the program down through the API.
//
// Usage: node topbar.mjs --base http://[::1]:PORT --key KEY --setup-password P --out DIR
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  api, args, desktop, launchChromium, openDashboard as openIn, pageScrolls, phone, runChecks, statusYaw, still, timeScale,
  toastText, until,
} from "./chromium.mjs";

// Relative luminance of a computed CSS colour "rgb(r, g, b)" or "rgba(r, g, b, a)".
const luminance = (css) => {
  const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
// The colours the page is painted with: the page's base colour (behind its gradients), a gallery
// card's title colour and its background (a gradient; its first stop is taken).
const palette = (p) =>
  p.evaluate(() => {
    const card = document.querySelector("#appGallery .app-card:not(.is-favorite-launcher)");
    return {
      page: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(card.querySelector(".app-card-title") || card).color,
      card: getComputedStyle(card).backgroundImage.match(/rgba?\([^)]*\)/)[0],
      scheme: getComputedStyle(document.body).colorScheme,
    };
  });

const browser = await launchChromium();
const pageErrors = [];
const openDashboard = (contextOptions, query = "") => openIn(browser, contextOptions, query, pageErrors);

const checks = [
  ["Clear runs to the end against the real routes and resets the view", async () => {
    const page = await openDashboard(desktop);
    assert.equal((await api("POST", "/api/v1/view/yaw", { degrees: 40 })).status, 204);
    await until("the view to turn", async () => Math.abs((await statusYaw()) - 40) < 0.5);
    const answers = [];
    page.on("response", (r) => {
      if (r.request().method() === "POST" && !r.url().endsWith("/logs/client"))
        answers.push([new URL(r.url()).pathname, r.status()]);
    });
    await page.locator("#clearProjectionBtn").click();
    assert.equal(await toastText(page), "Projection cleared to transparent.");
    assert.deepEqual(answers.map(([p]) => p), [
      "/api/v1/stop", "/api/v1/splats/unload", "/api/v1/matterport/unload",
      "/api/v1/objects/environment/exit", "/api/v1/objects/clear", "/api/v1/view/reset",
    ]);
    for (const [path, status] of answers) assert.ok(status < 300 || status === 404, `${path} answered ${status}`);
    assert.ok(answers.at(-1)[1] < 300, "the view reset ran");
    await until("the view to reset", async () => Math.abs(await statusYaw()) < 0.01);
    assert.equal(await page.locator("#clearProjectionBtn").textContent(), "Clear");
    assert.equal(await page.locator("#clearProjectionBtn").isEnabled(), true);
    // A state push sent before the reset (by the object clear, say) may reach the page after the
    // reset's answer; the reset's own push follows it.
    await until("the page's yaw to follow the reset", async () => (await page.evaluate(() => state.yaw)) === 0);
    return answers.map(([p, st]) => `${p.slice(8)} ${st}`).join(", ");
  }],

  ["Bright paints a light page with dark text and is kept after a reload; Dark returns", async () => {
    const page = await openDashboard(desktop);
    const dark = await palette(page);
    assert.ok(luminance(dark.page) < 0.05 && luminance(dark.text) > 0.9, `Dark is white on dark (${JSON.stringify(dark)})`);
    await page.locator("#themeToggle").click();
    await page.locator("#themeToggle").filter({ hasText: "Bright" }).waitFor();
    assert.equal(await page.locator("#themeToggle").getAttribute("aria-pressed"), "true");
    await still(page);
    await page.screenshot({ path: join(args.out, "bright-1440x900.png") });
    const bright = await palette(page);
    const shown = JSON.stringify(bright);
    assert.ok(luminance(bright.page) > 0.75, `the bright page is light (${shown})`);
    assert.ok(luminance(bright.card) > 0.75, `a bright card is light (${shown})`);
    assert.ok(luminance(bright.text) < 0.05, `bright text is dark (${shown})`);
    assert.equal(bright.scheme, "light");
    await page.reload();
    await page.locator("#themeToggle").filter({ hasText: "Bright" }).waitFor();
    assert.ok(luminance((await palette(page)).page) > 0.75, "Bright is kept after a reload");
    await page.locator("#themeToggle").click();
    await page.locator("#themeToggle").filter({ hasText: "Dark" }).waitFor();
    assert.ok(luminance((await palette(page)).page) < 0.05, "Dark comes back");
  }],

  ["the setup password goes through a masked field; a refusal keeps the dialog, Escape cancels", async () => {
    const page = await openDashboard(desktop);
    const unlocks = [];
    page.on("request", (r) => r.url().endsWith("/api/v1/setup/unlock") && unlocks.push(JSON.parse(r.postData())));
    const field = page.locator("#setupPasswordInput");
    await page.locator("#devToggleBtn").click();
    await field.waitFor({ timeout: 3000 * timeScale });
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await page.evaluate(() => document.activeElement.id), "setupPasswordInput", "the field takes the focus");
    await page.keyboard.press("Escape");
    await page.locator("#setupPasswordOverlay").waitFor({ state: "hidden" });
    assert.equal(unlocks.length, 0, "Escape cancels without a request");

    await page.locator("#devToggleBtn").click();
    await field.waitFor();
    await page.keyboard.type("not the password");
    await page.screenshot({ path: join(args.out, "setup-password-1440x900.png") });
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/v1/setup/unlock"));
    await page.keyboard.press("Enter");
    assert.equal((await refused).status(), 401);
    await page.locator("#setupPasswordError").filter({ hasText: "Incorrect setup password" }).waitFor();
    assert.ok((await toastText(page)).startsWith("Incorrect setup password"));
    assert.equal(await field.inputValue(), "", "a refused password is cleared");
    assert.equal(await page.locator("#setupPasswordOverlay").isVisible(), true, "the dialog stays for another try");
    assert.equal(await page.evaluate(() => state.developerMode), false);

    await field.fill(args["setup-password"]);
    const accepted = page.waitForResponse((r) => r.url().endsWith("/api/v1/setup/unlock"));
    await page.locator("#setupPasswordSubmitBtn").click();
    assert.equal((await accepted).status(), 200);
    await page.locator("#devToggleBtn").filter({ hasText: "Setup: On" }).waitFor();
    await page.locator("#setupPasswordOverlay").waitFor({ state: "hidden" });
    assert.equal(await field.inputValue(), "", "the password does not stay in the page");
    assert.deepEqual(unlocks.map((u) => u.password), ["not the password", args["setup-password"]]);
    assert.deepEqual(page.dialogs, [], "no browser prompt opened");
  }],

  ["at 390 px every top-bar action, the theme and Setup buttons among them, is on screen and works", async () => {
    for (const mode of ["home", "intuiface"]) {
      const page = await openDashboard(phone, `?mode=${mode}`);
      await page.screenshot({ path: join(args.out, `topbar-${mode}-390x844.png`) });
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll(".top-actions .btn")]
          .filter((b) => !b.hidden)
          .map((b) => {
            const r = b.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { id: b.id, left: r.left, right: r.right, top: r.top, bottom: r.bottom, onTop: hit === b || b.contains(hit) };
          }),
      );
      const ids = shown.map((b) => b.id);
      assert.ok(ids.includes("themeToggle") && ids.includes("devToggleBtn"), ids.join(", "));
      if (mode === "intuiface") assert.ok(ids.includes("intuifaceSettingsBtn"));
      for (const b of shown) {
        assert.ok(b.left >= 0 && b.right <= 390 && b.top >= 0 && b.bottom <= 844, `${b.id} is on screen (${b.left}..${b.right})`);
        assert.ok(b.onTop, `${b.id} is not covered`);
      }
      assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
      if (mode === "home") {
        await page.locator("#themeToggle").tap();
        await page.locator("#themeToggle").filter({ hasText: "Bright" }).waitFor();
        await still(page);
        await page.screenshot({ path: join(args.out, "bright-390x844.png") });
        await page.locator("#devToggleBtn").tap();
        await page.locator("#setupPasswordInput").waitFor({ timeout: 3000 * timeScale });
        await page.screenshot({ path: join(args.out, "setup-password-390x844.png") });
      }
      await page.context().close();
    }
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
