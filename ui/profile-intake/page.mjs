import { mountProfileReview } from "./review.mjs";

mountProfileReview(document);
