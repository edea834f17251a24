// Validates an OpenAPI document with a real validator; prints the title and the operation count.
// Usage: node validate_openapi.mjs <file>
import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
try {
  const api = await SwaggerParser.validate(file);
  let operations = 0;
  for (const item of Object.values(api.paths)) operations += Object.keys(item).length;
  console.log(`valid: ${api.info.title} ${api.info.version}, ${operations} operations`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  process.exit(1);
}
