import { describe, expect, it } from 'vitest';
import { asDuplicateGroups, duplicateSummary, keptIndex, openGroups, resolveArgs } from './model';

const file = (path: string, size: number, width = 40, height = 30) => ({
  dated: true,
  hash: `h:${path}`,
  height,
  path,
  size,
  width,
});

const answer = {
  groups: [
    { files: [file('2021/07/a.jpg', 9), file('unknown/a.jpg', 5)], identical: false, keep: 0, name: 'a.jpg', reclaimable: 5 },
    { files: [file('2021/08/b.jpg', 4), file('2021/08/b (1).jpg', 4)], identical: true, keep: 0, name: 'b.jpg', reclaimable: 4 },
    { files: [file('2021/09/c.mp4', 7, 0, 0), file('2021/09/c (1).mp4', 6, 0, 0)], identical: false, keep: 0, name: 'c.mp4', reclaimable: 6 },
  ],
};

describe('duplicate groups', () => {
  it('reads the groups and keeps each file record as received', () => {
    const groups = asDuplicateGroups(answer)!;
    expect(groups.map((g) => g.name)).toEqual(['a.jpg', 'b.jpg', 'c.mp4']);
    expect(groups[1].identical).toBe(true);
    expect(groups[0].files[1].raw).toBe(answer.groups[0].files[1]);
    expect(asDuplicateGroups(null)).toBeNull();
    expect(asDuplicateGroups({})).toEqual([]);
  });

  it('sends the checked copy of a group and the proposed one of the others', () => {
    const groups = openGroups(asDuplicateGroups(answer)!, new Set());
    const choices = new Map([[2, 1]]);
    expect(keptIndex(groups[2], choices)).toBe(1);
    expect(resolveArgs(groups, choices)).toEqual({
      groups: [
        { files: answer.groups[0].files, keep: 0 },
        { files: answer.groups[1].files, keep: 0 },
        { files: answer.groups[2].files, keep: 1 },
      ],
    });
  });

  it('leaves resolved groups out of the list, the summary and the next resolution', () => {
    const all = asDuplicateGroups(answer)!;
    expect(duplicateSummary(openGroups(all, new Set()))).toEqual({ n: 3, size: 15, exact: 1 });
    const open = openGroups(all, new Set([1]));
    expect(open.map((g) => g.index)).toEqual([0, 2]);
    expect(duplicateSummary(open)).toEqual({ n: 2, size: 11, exact: 0 });
    // The indexes stay those of the search, so a choice still points at its own group.
    expect(resolveArgs(open, new Map([[2, 1]])).groups.map((g) => g.keep)).toEqual([0, 1]);
  });
});
