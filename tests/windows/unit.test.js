// The platform-free core's unit tests and the Windows backend's own, built
// for Windows, run under Wine: one test here per GoogleTest case.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makePrefix, unitTestsExe } from './wine.js';

describe('host unit tests built for Windows, under Wine', { timeout: 600000 }, () => {
  let prefix;
  let report;
  let outcome;

  before(async () => {
    prefix = await makePrefix('unit');
    // Wine sees the machine's root as drive Z:.
    const reportFile = path.join(prefix.dir, 'gtest.json');
    outcome = await prefix.run(unitTestsExe, [`--gtest_output=json:Z:${reportFile.replaceAll('/', '\\')}`], {
      timeout: 300000,
    });
    report = JSON.parse(await readFile(reportFile, 'utf8'));
  });

  after(async () => {
    await prefix?.stop();
  });

  test('the test program ran every case and ended with status 0', () => {
    assert.ok(report.tests > 0, 'no test ran');
    assert.equal(outcome.code, 0, outcome.stdout.slice(-4000));
  });

  test('every case passes', async (t) => {
    for (const suite of report.testsuites) {
      for (const item of suite.testsuite) {
        await t.test(`${suite.name}.${item.name}`, () => {
          const failures = (item.failures || []).map((f) => f.failure).join('\n');
          assert.equal(failures, '', failures);
          // A case that skipped itself (or was never run) proved nothing.
          assert.deepEqual([item.status, item.result], ['RUN', 'COMPLETED']);
        });
      }
    }
  });
});
