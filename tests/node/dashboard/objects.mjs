// The object studio in real headless Chromium against the running program and the Sketchfab fake:
// a .glb imported by the file field and by a drop; the move buttons as one burst (one transform
// sent), the move pad dragged by mouse, the size slider; hide, copy and remove; a Sketchfab result
// dragged by mouse onto the model list; a saved scene restored; in setup mode an environment
// entered and walked with its pad. The phone searches and adds a model by touch. Screenshots at
// 1440x900 and 390x844; the page never scrolls.
//
// Usage: node objects.mjs --base URL --key KEY --setup-password P --out DIR --model PATH.glb
//        --chair UID --hall UID
import { readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import {
  api, args, centreOf, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, still, until,
} from "./chromium.mjs";

const { values: own } = parseArgs({
  options: { model: { type: "string" }, chair: { type: "string" }, hall: { type: "string" } },
  strict: false,
});
const browser = await launchChromium();
const pageErrors = [];
const objects = async () => (await api("GET", "/api/v1/objects/state")).json();
const instances = async () => (await objects()).instances;
const selected = async () => {
  const st = await objects();
  return st.instances.find((i) => i.id === st.selected_instance_id);
};
// The transforms the page sends, counted.
const watchTransforms = (page) => {
  const sent = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && /\/api\/v1\/objects\/[^/]+\/transform$/.test(r.url())) sent.push(r.postDataJSON());
  });
  return sent;
};
// The toast once it reads `text` (an earlier toast may still be showing).
const toasted = (p, text) => until(`the toast "${text}"`, async () => (await p.locator("#toast").textContent()) === text, 20000);
const idle = (page) => until("the studio to be idle", async () => !(await page.evaluate(() => state.objects.loading)), 30000);

let page = null;
let transforms = null;

const checks = [
  ["a .glb imported by the file field", async () => {
    page = await openDashboard(browser, desktop, "?mode=objectstudio", pageErrors);
    transforms = watchTransforms(page);
    await page.locator("summary", { hasText: "Upload your own model" }).click();
    await page.locator("#objectImportFileInput").setInputFiles(own.model);
    await page.locator("#objectImportBtn").click();
    await toasted(page, "Model added. Use the controls to place it.");
    const list = await instances();
    assert.equal(list.length, 1);
    assert.equal(list[0].title, basename(own.model).replace(/\.glb$/, ""));
    assert.equal(await page.locator("#objectImportFileInput").inputValue(), "", "the field is emptied");
    await until("the list", async () => (await page.locator("#objectList .object-item").count()) === 1);
    return list[0].asset.kind;
  }],

  ["a .glb dropped on the model list", async () => {
    const bytes = readFileSync(own.model).toString("base64");
    await page.evaluate((b64) => {
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([raw], "Dropped Crate.glb", { type: "model/gltf-binary" }));
      const list = document.getElementById("objectList");
      for (const type of ["dragenter", "dragover", "drop"])
        list.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }, bytes);
    await toasted(page, "Model added from drop. Use the controls to place it.");
    await until("two models", async () => (await instances()).length === 2);
    assert.equal((await selected()).title, "Dropped Crate");
  }],

  ["the move buttons as one burst send one transform; a single click sends one", async () => {
    await idle(page);
    const before = (await selected()).transform.position_m;
    const start = transforms.length;
    await page.evaluate(() => {
      const farther = document.querySelector('[data-object-move-z="-0.10"]');
      for (let i = 0; i < 3; i++) farther.click();
    });
    await until("the send", () => transforms.length > start);
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(transforms.length - start, 1, "one send for the burst");
    await until("the runtime to move the model", async () => Math.abs((await selected()).transform.position_m[2] - (before[2] - 0.3)) < 0.011);
    const mid = transforms.length;
    await page.locator('[data-object-height="0.10"]').click();
    await until("the raise", async () => Math.abs((await selected()).transform.position_m[1] - (before[1] + 0.1)) < 0.011);
    // The browser reports the request to this script on its own time, possibly after the answer.
    await until("the raise's request to be reported", () => transforms.length > mid);
    assert.equal(transforms.length - mid, 1);
    return JSON.stringify((await selected()).transform.position_m);
  }],

  ["the move pad dragged by mouse and the size slider move the model", async () => {
    const before = (await selected()).transform;
    const pad = page.locator("#objectMovePad");
    await pad.scrollIntoViewIfNeeded();
    const centre = await centreOf(pad);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x + 45, centre.y, { steps: 5 });
    await new Promise((r) => setTimeout(r, 700));
    await page.mouse.up();
    // Each step moves about 0.04 m; a busy machine may draw few frames, so one step is enough.
    await until("the model to move right", async () => (await selected()).transform.position_m[0] > before.position_m[0] + 0.02, 20000);
    await page.locator("#objectScaleSlider").fill("1.5");
    await until("the size", async () => Math.abs((await selected()).transform.scale - 1.5) < 0.01, 20000);
    // A state push the runtime sent before it took the new size may still be drawn after the
    // size arrived (the page shows each push in turn): the label follows with the next one.
    await until("the size's label", async () => (await page.locator("#objectScaleValue").textContent()) === "150%", 20000);
    const after = (await selected()).transform;
    return `x ${before.position_m[0].toFixed(2)} -> ${after.position_m[0].toFixed(2)}, scale ${after.scale}`;
  }],

  ["hide, copy and remove", async () => {
    await idle(page);
    await page.locator("#objectVisibilityBtn").click();
    await until("hidden", async () => (await selected()).visible === false);
    await until("the label", async () => (await page.locator("#objectVisibilityBtn").textContent()) === "Show");
    await page.locator("#objectDuplicateBtn").click();
    await toasted(page, "Model copied.");
    await until("three models", async () => (await instances()).length === 3);
    await page.locator("#objectDeleteBtn").click();
    await until("two models again", async () => (await instances()).length === 2);
    await toasted(page, "Model removed.");
  }],

  ["a Sketchfab result dragged by mouse onto the list is added", async () => {
    await page.locator("#sketchfabSearchInput").fill("chair");
    await page.keyboard.press("Enter");
    const card = page.locator("#objectSearchResults .object-result", { hasText: "Red Chair" });
    await card.waitFor();
    await card.dragTo(page.locator("#objectList"));
    await toasted(page, "Model added. Use the controls to place it.");
    await until("the chair", async () => (await instances()).some((i) => i.asset && i.asset.source_uid === own.chair), 30000);
    await still(page);
    await page.screenshot({ path: join(args.out, "objects-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await page.locator("#themeToggle").click();
    await still(page);
    await page.screenshot({ path: join(args.out, "objects-bright-1440x900.png") });
    await page.locator("#themeToggle").click();
  }],

  ["a saved scene is restored", async () => {
    await idle(page);
    await page.locator("summary", { hasText: "Saved scenes" }).click();
    await page.locator("#objectSceneNameInput").fill("Lobby");
    await page.locator("#objectSceneSaveBtn").click();
    await toasted(page, "Scene saved.");
    await page.locator("#objectClearBtn").click();
    await until("no models", async () => (await instances()).length === 0);
    await idle(page);
    assert.equal(await page.locator("#objectSceneSelect option:checked").textContent(), "Lobby (1)");
    await page.locator("#objectSceneLoadBtn").click();
    await until("the scene", async () => (await page.locator("#toast").textContent()) === "Scene loaded.", 30000);
    const list = await instances();
    assert.equal(list.length, 1, "only the Sketchfab model was saved");
    assert.equal(list[0].asset.source_uid, own.chair);
    return list[0].title;
  }],

  ["in setup mode an environment is entered and walked", async () => {
    await page.locator("#devToggleBtn").click();
    await page.locator("#setupPasswordInput").fill(args["setup-password"]);
    await page.locator("#setupPasswordSubmitBtn").click();
    await toasted(page, "Setup mode unlocked.");
    await page.locator("#sketchfabSearchInput").fill("hall");
    await page.keyboard.press("Enter");
    const enter = page.locator("#objectSearchResults .object-result", { hasText: "Old Hall Room" }).locator("button", { hasText: "Enter environment" });
    await enter.waitFor();
    await enter.click();
    await until("the environment", async () => (await page.locator("#toast").textContent()) === "Environment loaded. Use the joysticks to walk and look.", 60000);
    await page.locator("#environmentControls").waitFor();
    const before = (await objects()).environment.camera_position_m;
    const pad = page.locator("#environmentWalkPad");
    await pad.scrollIntoViewIfNeeded();
    const centre = await centreOf(pad);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x, centre.y - 60, { steps: 5 });
    await new Promise((r) => setTimeout(r, 800));
    await page.mouse.up();
    const moved = await until("the walk", async () => {
      const now = (await objects()).environment.camera_position_m;
      const d = Math.hypot(...now.map((v, i) => v - before[i]));
      return d > 0.05 ? d : null; // about 0.09 m a step
    }, 20000);
    await still(page);
    await page.screenshot({ path: join(args.out, "objects-environment-1440x900.png") });
    await page.locator("#environmentExitBtn").click();
    await toasted(page, "Environment closed.");
    await page.context().close();
    return `walked ${moved.toFixed(2)} m`;
  }],

  ["the phone searches and adds a model by touch", async () => {
    const phonePage = await openDashboard(browser, phone, "?mode=objectstudio", pageErrors);
    const count = (await instances()).length;
    await phonePage.locator("#sketchfabSearchInput").tap();
    await phonePage.locator("#sketchfabSearchInput").fill("chair");
    await phonePage.locator("#sketchfabSearchBtn").tap();
    const add = phonePage.locator("#objectSearchResults .object-result", { hasText: "Red Chair" }).locator("button", { hasText: "Add to room" });
    await add.waitFor();
    await add.tap();
    await toasted(phonePage, "Model added. Use the controls to place it.");
    await until("the model", async () => (await instances()).length === count + 1, 30000);
    await phonePage.locator('[data-object-height="0.10"]').tap();
    await still(phonePage);
    await phonePage.screenshot({ path: join(args.out, "objects-390x844.png") });
    assert.equal(await pageScrolls(phonePage), false, "the phone page does not scroll");
    await phonePage.context().close();
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
